// The participant list and the message log as QML sees them: every
// operation runs under Qt's own model checker (fatal on any inconsistency),
// from the GUI thread and from a worker thread.
#include "AppListModel.h"
#include "MessageLogModel.h"
#include "ParticipantListModel.h"
#include "ui_support.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

using Tester = QAbstractItemModelTester;

// One participant row as plain values. Rows are filled by position, here and in the case table, so
// a new or moved field has to be changed in rowsOf(), operator== and each expected row together.
struct Row {
    int num;
    QString name;
    int quality;
    bool speaking;
    int audio;
    int video;
    bool appCtrl;
    bool operator==(const Row &o) const
    {
        return num == o.num && name == o.name && quality == o.quality && speaking == o.speaking && audio == o.audio &&
               video == o.video && appCtrl == o.appCtrl;
    }
};

// GoogleTest finds this by argument lookup and prints readable rows when a comparison fails,
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << "{" << r.num << " " << r.name.toStdString() << " q" << r.quality << " s" << r.speaking << " a"
              << r.audio << " v" << r.video << " c" << r.appCtrl << "}";
}

// Reads the rows through index() and data() with the roles, the way a view does, so the comparison
// covers the role mapping as well as the stored values.
std::vector<Row> rowsOf(const ParticipantListModel &m)
{
    std::vector<Row> rows;
    for (int r = 0; r < m.rowCount(); ++r) {
        const QModelIndex i = m.index(r, 0);
        rows.push_back({m.data(i, ParticipantListModel::NumRole).toInt(),
                        m.data(i, ParticipantListModel::NameRole).toString(),
                        m.data(i, ParticipantListModel::QualityRole).toInt(),
                        m.data(i, ParticipantListModel::IsSpeakingRole).toBool(),
                        m.data(i, ParticipantListModel::AudioStateRole).toInt(),
                        m.data(i, ParticipantListModel::VideoStateRole).toInt(),
                        m.data(i, ParticipantListModel::AppCtrlStateRole).toBool()});
    }
    return rows;
}

const QString own = QStringLiteral("Own User/own@example.org");
const QString anna = QStringLiteral("Anna/anna@example.org");
const QString bert = QStringLiteral("Bert/bert@example.org");
const QString sip = QStringLiteral("Phone/sip:123@example.org");

// One line of the table: ops runs on an empty model, then the rows and the signal counts are
// compared. The name becomes part of a test name, so it may hold letters, digits and underscores
// but no spaces or dashes.
struct ParticipantCase {
    std::string name;
    std::function<void(ParticipantListModel &)> ops;
    std::vector<Row> expected;
    int audioSignals; // audioStateChanged expected
    int videoSignals;
};

std::vector<ParticipantCase> participantCases()
{
    return {
        {"own_row", [](ParticipantListModel &m) { m.addParticipant(0, own); }, {{0, own, 0, false, 2, 2, false}}, 0, 0},
        {"join_order_kept",
         [](ParticipantListModel &m) {
             m.addParticipant(0, own);
             // Number 5 joins before number 2 and stays ahead of it: rows follow the order of
             // joining, not the numbers. The explicit third argument 0 gives the same starting row
             // as leaving it out.
             m.addParticipant(5, anna, 0);
             m.addParticipant(2, bert);
         },
         {{0, own, 0, false, 2, 2, false}, {5, anna, 0, false, 2, 2, false}, {2, bert, 0, false, 2, 2, false}},
         0,
         0},
        {"rejoin_renames_in_place_and_resets",
         [](ParticipantListModel &m) {
             m.addParticipant(0, own);
             m.addParticipant(3, anna);
             m.addParticipant(4, bert);
             m.setAudioState(3, 0);
             m.setVoiceActivity(3, true);
             m.setAppCtrlState(3, true);
             m.setQuality(3, 4);
             // The number is already present, so row 1 is reused and takes the new name, while
             // quality, speaking, audio, video and control return to their starting values. Audio
             // goes from 0 back to 2 here without a signal: the one expected signal is from
             // setAudioState(3, 0).
             m.addParticipant(3, sip);
         },
         {{0, own, 0, false, 2, 2, false}, {3, sip, 0, false, 2, 2, false}, {4, bert, 0, false, 2, 2, false}},
         1,
         0},
        {"remove_middle_and_unknown",
         [](ParticipantListModel &m) {
             m.addParticipant(0, own);
             m.addParticipant(1, anna);
             m.addParticipant(2, bert);
             m.removeParticipant(1);
             // An unknown number must leave the rows alone.
             m.removeParticipant(42);
         },
         {{0, own, 0, false, 2, 2, false}, {2, bert, 0, false, 2, 2, false}},
         0,
         0},
        {"states_and_unchanged_values",
         [](ParticipantListModel &m) {
             m.addParticipant(0, own);
             m.addParticipant(1, anna);
             m.setAudioState(1, 2); // already sending: nothing
             // A row starts with audio 2, so of the three audio calls (2, 1, 1) this one is the
             // single change and gives the single signal. For video, 2 to 0 on row 1 counts and
             // the call for number 7 does not.
             m.setAudioState(1, 1);
             m.setAudioState(1, 1); // unchanged: nothing
             m.setVideoState(1, 0);
             m.setVideoState(7, 0); // no such row
             m.setQuality(1, 3);
             m.setVoiceActivity(1, true);
             m.setAppCtrlState(1, true);
         },
         {{0, own, 0, false, 2, 2, false}, {1, anna, 3, true, 1, 0, true}},
         1,
         1},
        {"clear_then_own_row_again",
         [](ParticipantListModel &m) {
             m.addParticipant(0, own);
             m.addParticipant(1, anna);
             // The one audio signal of this case, 2 to 0. The row added after clear() starts at 2
             // again, so nothing of the old state survives.
             m.setAudioState(0, 0);
             m.clear();
             m.setAudioState(0, 1); // no row: no signal
             m.addParticipant(0, own);
         },
         {{0, own, 0, false, 2, 2, false}},
         1,
         0},
        {"clear_empty", [](ParticipantListModel &m) { m.clear(); }, {}, 0, 0},
    };
}

// The bool chooses the thread: false runs the operations on the GUI thread, true on a worker.
// Seven cases with two threads each give fourteen tests, and both ways must end in the same rows
// and signals.
class ParticipantModelTest : public testing::TestWithParam<std::tuple<ParticipantCase, bool>> { };

TEST_P(ParticipantModelTest, OperationsGiveRowsAndSignals)
{
    const ParticipantCase &c = std::get<0>(GetParam());
    const bool fromWorker = std::get<1>(GetParam());
    ParticipantListModel model;
    // Attached while the model is empty, so it follows each insertion, removal and reset from the
    // start; Fatal aborts the program at the first inconsistency.
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    // The spies must exist before the operations run, or early signals would be missed.
    QSignalSpy audio(&model, &ParticipantListModel::audioStateChanged);
    QSignalSpy video(&model, &ParticipantListModel::videoStateChanged);
    QSignalSpy list(&model, &ParticipantListModel::participantListChanged);

    if (fromWorker) {
        std::thread worker([&] { c.ops(model); });
        // The join makes the references captured by the lambda safe and puts all calls behind us
        // before the row count is read.
        worker.join();
        // Nothing touched the rows on the worker: all of it is still queued.
        EXPECT_EQ(model.rowCount(), 0);
        // Runs the queued operations on this thread; the rows and signals below exist only from
        // here on.
        drainEvents();
    } else {
        c.ops(model);
    }
    EXPECT_EQ(rowsOf(model), c.expected);
    EXPECT_EQ(audio.count(), c.audioSignals);
    EXPECT_EQ(video.count(), c.videoSignals);
    QStringList names;
    for (const Row &r : c.expected)
        names << r.name;
    // The name list must agree with the rows in content and order, both by direct call and through
    // the property that QML reads.
    EXPECT_EQ(model.getParticipantList(), names);
    EXPECT_EQ(model.property("participants").toStringList(), names);
    // Holds for clear_empty too: clearing an empty model still announces the list.
    EXPECT_GT(list.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ParticipantModelTest,
                         testing::Combine(testing::ValuesIn(participantCases()), testing::Bool()),
                         [](const auto &info) {
                             // Gives names such as own_row_gui and own_row_worker, which keeps the
                             // two variants of a case distinct.
                             return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_worker" : "_gui");
                         });

TEST(ParticipantModel, SignalsCarryNumberAndState)
{
    ParticipantListModel model;
    model.addParticipant(0, own);
    model.addParticipant(6, anna);
    QSignalSpy audio(&model, &ParticipantListModel::audioStateChanged);
    QSignalSpy video(&model, &ParticipantListModel::videoStateChanged);
    model.setAudioState(6, 1);
    model.setVideoState(0, 0);
    // ASSERT rather than EXPECT, because at(0) on an empty spy would be out of range.
    ASSERT_EQ(audio.count(), 1);
    EXPECT_EQ(audio.at(0).at(0).toInt(), 6);
    EXPECT_EQ(audio.at(0).at(1).toInt(), 1);
    ASSERT_EQ(video.count(), 1);
    EXPECT_EQ(video.at(0).at(0).toInt(), 0);
    EXPECT_EQ(video.at(0).at(1).toInt(), 0);
    EXPECT_EQ(model.getAudioState(6), 1);
    EXPECT_EQ(model.getVideoState(0), 0);
    // An unknown number reads as 0, although a fresh row starts at 2. A caller therefore cannot
    // tell a missing participant from one whose state is 0.
    EXPECT_EQ(model.getVideoState(99), 0);
    EXPECT_EQ(model.getAudioState(-1), 0);
}

TEST(ParticipantModel, OutOfRangeRowsAndRolesAreInvalid)
{
    ParticipantListModel model;
    model.addParticipant(0, own);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), own);
    // An unknown role on a valid row, then a row one past the end: both give an invalid QVariant,
    // not an empty string.
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::UserRole + 100).isValid());
    EXPECT_FALSE(model.data(model.index(1, 0), ParticipantListModel::NameRole).isValid());
    const QHash<int, QByteArray> roles = model.roleNames();
    // The numbers are written out on purpose: Qt::UserRole is 256, so the roles start at 257, and
    // QML binds to the names. Reordering the role enum or renaming a role fails here.
    const std::vector<std::pair<int, QByteArray>> expected = {
        {257, "name"},       {258, "quality"},    {259, "isSpeaking"},   {260, "num"},
        {261, "audioState"}, {262, "videoState"}, {263, "appCtrlState"}, {Qt::DisplayRole, "display"}};
    for (const auto &[role, name] : expected)
        EXPECT_EQ(roles.value(role), name) << role;
}

// Many threads at once: the rows end as if the operations had run one by
// one, and the checker sees consistent signals throughout.
TEST(ParticipantModel, ConcurrentProducers)
{
    ParticipantListModel model;
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    // Added from the GUI thread before any worker starts, so it is the first row whatever the
    // workers do.
    model.addParticipant(0, own);
    std::vector<std::thread> workers;
    for (int t = 1; t <= 3; ++t) {
        workers.emplace_back([&model, t] {
            for (int i = 0; i < 200; ++i) {
                // Worker 1 uses numbers 10 to 14, worker 2 uses 20 to 24 and worker 3 uses 30 to
                // 34. The ranges do not overlap, so the final set of rows does not depend on how
                // the threads interleave.
                const int num = t * 10 + i % 5;
                model.addParticipant(num, QStringLiteral("P%1/p%1@example.org").arg(num));
                model.setQuality(num, i % 5);
                model.setVoiceActivity(num, i % 2);
                // Removes a number now and then, so that later rounds add it anew instead of
                // updating it.
                if (i % 7 == 0)
                    model.removeParticipant(num);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    // The workers have ended, so no further operations can arrive while the queue is emptied.
    drainEvents();
    // Each worker's last operations on its five numbers decide the rows.
    EXPECT_EQ(model.rowCount(), 1 + 3 * 5 - 3); // i = 196 removed t*10+1
    EXPECT_EQ(model.getParticipantList().first(), own);
}

// ---- message log ----

struct Message {
    // Chooses addSystemMessage() or addChatMessage(); to and direct are not used for system
    // messages.
    bool system;
    QString a; // from, or the participant
    QString to;
    QString text;
    bool direct;
    bool isOwn;
};

TEST(MessageLog, RowsRolesAndUnreadCount)
{
    MessageLogModel model;
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    QSignalSpy unread(&model, &MessageLogModel::unreadMessagesChanged);
    // Mixes own and foreign messages of both kinds. Entries 1, 2 and 4 are not own, so the unread
    // count ends at 3. The texts hold markup, a %1 and an empty string, which must all come back
    // unchanged.
    const std::vector<Message> log = {
        {false, own, QString(), QStringLiteral("hello all"), false, true},
        {true, anna, QString(), QStringLiteral("%1 joined the conference"), false, false},
        {false, anna, own, QStringLiteral("<b>hi</b> & 'you'"), true, false},
        {true, bert, QString(), QStringLiteral("Call to %1"), false, true},
        {false, bert, QString(), QString(), false, false},
    };
    // Taken before the first message, as the lower bound for the time stamps checked below.
    const QDateTime before = QDateTime::currentDateTime();
    int expectedUnread = 0;
    for (const Message &m : log) {
        if (m.system)
            model.addSystemMessage(m.a, m.text, m.isOwn);
        else
            model.addChatMessage(m.a, m.to, m.text, m.direct, m.isOwn);
        // Own messages, chat or system, must neither raise the count nor signal; the total of
        // three signals after the loop proves the second part.
        if (!m.isOwn) {
            ++expectedUnread;
            ASSERT_FALSE(unread.isEmpty());
            EXPECT_EQ(unread.last().at(0).toInt(), expectedUnread);
        }
        EXPECT_EQ(model.unreadMessages(), expectedUnread);
    }
    EXPECT_EQ(unread.count(), 3);
    ASSERT_EQ(model.rowCount(), int(log.size()));
    for (int r = 0; r < model.rowCount(); ++r) {
        SCOPED_TRACE(r);
        const Message &m = log[size_t(r)];
        const QModelIndex i = model.index(r, 0);
        EXPECT_EQ(model.data(i, Qt::DisplayRole).toString(), m.text);
        EXPECT_EQ(model.data(i, MessageLogModel::TextRole).toString(), m.text);
        EXPECT_EQ(model.data(i, MessageLogModel::IsOwnRole).toBool(), m.isOwn);
        EXPECT_EQ(model.data(i, MessageLogModel::SystemMessageRole).toBool(), m.system);
        const QDateTime time = model.data(i, MessageLogModel::TimeRole).toDateTime();
        EXPECT_GE(time, before);
        // The stamp is handed out in local time, not UTC, so a view can show it without
        // converting.
        EXPECT_EQ(time.timeSpec(), Qt::LocalTime);
        const QVariant from = model.data(i, MessageLogModel::FromRole);
        const QVariant to = model.data(i, MessageLogModel::ToRole);
        const QVariant direct = model.data(i, MessageLogModel::DirectRole);
        const QVariant participant = model.data(i, MessageLogModel::ParticipantRole);
        if (m.system) {
            // Not empty strings: no value at all.
            EXPECT_FALSE(from.isValid());
            EXPECT_FALSE(to.isValid());
            EXPECT_FALSE(direct.isValid());
            EXPECT_EQ(participant.toString(), m.a);
        } else {
            // Chat rows are the mirror image of system rows: they have from, to and direct but no
            // participant. A message to everyone has an empty to, which is still a valid value.
            EXPECT_EQ(from.toString(), m.a);
            EXPECT_EQ(to.toString(), m.to);
            EXPECT_EQ(direct.toBool(), m.direct);
            EXPECT_FALSE(participant.isValid());
        }
    }
    // One row past the end, then a role number outside the model's own 257 to 264.
    EXPECT_FALSE(model.data(model.index(model.rowCount(), 0), MessageLogModel::TextRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), 300).isValid());

    // The count is already 3, so writing it again must not signal.
    model.setUnreadMessages(3); // unchanged
    EXPECT_EQ(unread.count(), 3);
    // Goes through the property system by name, as a QML assignment does, so it also fails if the
    // property loses its setter or is renamed. The change from 3 to 0 gives the fourth signal.
    model.setProperty("unreadMessages", 0); // the chat window's write
    EXPECT_EQ(unread.count(), 4);
    EXPECT_EQ(model.unreadMessages(), 0);

    const QHash<int, QByteArray> roles = model.roleNames();
    // Fixed numbers and names, as for the participant list: the QML side depends on the names.
    const std::vector<std::pair<int, QByteArray>> expected = {
        {257, "from"},   {258, "to"},     {259, "text"},           {260, "time"},
        {261, "direct"}, {262, "is_own"}, {263, "system_message"}, {264, "participant"}};
    for (const auto &[role, name] : expected)
        EXPECT_EQ(roles.value(role), name) << role;
}

TEST(AppList, EmptyWithRoles)
{
    // A new model has no rows but already knows its roles, so a QML delegate can bind to name and
    // isShared before anything is listed.
    AppListModel model;
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.roleNames().value(257), QByteArray("name"));
    EXPECT_EQ(model.roleNames().value(258), QByteArray("isShared"));
}

} // namespace
