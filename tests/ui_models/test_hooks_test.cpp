// The test socket of a running client: requests and replies over a real
// local socket, from a thread of its own as a test process would, against
// a loaded QML scene and the process-wide models; and the refusal of
// directories other users could reach.
#include "MessageLogModel.h"
#include "TestHooks.h"
#include "test_socket.h"
#include "ParticipantListModel.h"
#include "UiRegistration.h"
#include "ui_support.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Sends each line and collects the replies on a thread of its own, while
// this thread turns the event loop that serves the socket.
std::vector<std::string> talk(const QString &path, const std::vector<std::string> &lines)
{
    // Filled by the client thread alone and read here only after join(), so it needs no lock.
    std::vector<std::string> replies;
    std::atomic<bool> done{false};
    // If the connection fails, replies stays empty; the size check in expectReplies() turns that
    // into a test failure.
    std::thread client([&] {
        TestSocket socket;
        if (socket.connectWhile(
                path, [] { return true; }, 20000))
            for (const std::string &line : lines)
                replies.push_back(socket.ask(QString::fromStdString(line)).toStdString());
        // Set as the last step whether or not the client connected, so that the wait below also
        // ends after a failed connect.
        done = true;
    });
    // The wait has to come before join(): joining at once would stop this thread's event loop, and
    // the client would wait for replies that nobody sends.
    waitFor([&] { return done.load(); }, 60000);
    client.join();
    return replies;
}

// A request and the reply it must get.
struct Case {
    std::string request, reply;
};

// Sends the requests in order over one connection and checks each reply.
void expectReplies(const QString &path, const std::vector<Case> &cases)
{
    // The requests are copied out in table order, so reply i belongs to case i.
    std::vector<std::string> lines;
    for (const Case &c : cases)
        lines.push_back(c.request);
    const std::vector<std::string> replies = talk(path, lines);
    // A size mismatch leaves this function only, before the loop can index past the replies; the
    // calling test carries on after it.
    ASSERT_EQ(replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(replies[i], cases[i].reply) << cases[i].request;
}

// Sets up the socket path and the hooks before each test. The tests then call registerUiObjects()
// themselves, and what they do to the directory in between, such as making it too open, is in
// place when the socket would be made.
class TestHooksTest : public testing::Test {
protected:
    QString socketPath;

    void SetUp() override
    {
        // The process id keeps test processes that run side by side apart, but the tests within
        // one process share the path.
        socketPath = testTmpDir() + QStringLiteral("/hooks-%1/client.sock").arg(QCoreApplication::applicationPid());
        // Clears what an earlier test left at the shared path. Otherwise the check that the
        // directory was made would prove nothing, and QFile::link() would fail on a name already
        // taken.
        QDir(QFileInfo(socketPath).absolutePath()).removeRecursively();
        // Set before installTestHooks(), so the path is already in the environment when the hooks
        // go in.
        qputenv("KORVALIN_TEST_HOOKS", socketPath.toLocal8Bit());
        installTestHooks();
    }
    void TearDown() override { qunsetenv("KORVALIN_TEST_HOOKS"); }
};

TEST_F(TestHooksTest, PropertiesRowsAndSlots)
{
    QQuickView view;
    ParticipantListModel participants;
    // Participant 0 is added first and comes first in the rows reply below; number 4 follows as
    // the second row.
    participants.addParticipant(0, QStringLiteral("Own/own@example.org"));
    participants.addParticipant(4, QStringLiteral("Anna/anna@example.org"));
    // The requests below address the model by this context property name, not by an objectName.
    view.engine()->rootContext()->setContextProperty(QStringLiteral("ParticipantListModel"), &participants);
    registerUiObjects(view.engine());
    // Owner-only directory made for the socket.
    const QFileInfo dir(QFileInfo(socketPath).absolutePath());
    ASSERT_TRUE(dir.isDir());
    // Masks out the owner's bits and wants nothing left: mode 0700 gives an empty set, while 0750
    // would leave ReadGroup and ExeGroup and fail.
    EXPECT_EQ(dir.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                   QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());

    ASSERT_TRUE(loadScene(view, QStringLiteral("hooks.qml"),
                          "import QtQuick 2.2\nimport MyVideo 1.0\n"
                          "Item { width: 100; height: 60\n"
                          "  MyVideoItem { objectName: \"tile3\"; vidID: 3; role: \"VIDEO\" }\n"
                          "  Text { objectName: \"caption\"; text: \"a \\\"quoted\\\" caption\" }\n"
                          "}\n"));
    // The message log is shared by the whole process. The "ok 1" for unreadMessages counts this
    // one message, so a test that leaves unread messages behind would change it.
    messageLogModel()->addSystemMessage(QStringLiteral("Anna/anna@example.org"),
                                        QStringLiteral("%1 joined the conference"), false);

    // The order matters, as later requests see what earlier ones did: setName shows up in the next
    // get, and audio state 1 for number 4 and the added number 7 appear in the rows reply. Replies
    // are "ok" with compact JSON, keys sorted, or "error" with a reason; a slot without a result
    // gives null. The errors at the end also show that a bad request leaves the connection usable.
    const std::vector<Case> cases = {
        {"get tile3 vidID", "ok 3"},
        {"get tile3 role", "ok \"VIDEO\""},
        {"get tile3 vidSize", "ok {\"height\":9,\"width\":15}"},
        {"get tile3 cursorOffs", "ok {\"x\":9,\"y\":1}"},
        {"get tile3 hasVideo", "ok false"},
        {"get caption text", "ok \"a \\\"quoted\\\" caption\""},
        {"get tile3 nosuch", "error no property nosuch"},
        {"get nobody vidID", "error no object nobody"},
        {"get tile3", "error usage: get <object> <property>"},
        {"call tile3 setName [\"Bert/bert@example.org\"]", "ok null"},
        {"get tile3 name", "ok \"Bert/bert@example.org\""},
        {"call ParticipantListModel setAudioState [4, 1]", "ok null"},
        {"call ParticipantListModel getAudioState [4]", "ok 1"},
        {"call ParticipantListModel addParticipant [7, \"Carl/carl@example.org\"]", "ok null"},
        {"rows ParticipantListModel",
         "ok [{\"appCtrlState\":false,\"audioState\":2,\"display\":\"Own/own@example.org\",\"isSpeaking\":false,"
         "\"name\":\"Own/own@example.org\",\"num\":0,\"quality\":0,\"videoState\":2},"
         "{\"appCtrlState\":false,\"audioState\":1,\"display\":\"Anna/anna@example.org\",\"isSpeaking\":false,"
         "\"name\":\"Anna/anna@example.org\",\"num\":4,\"quality\":0,\"videoState\":2},"
         "{\"appCtrlState\":false,\"audioState\":2,\"display\":\"Carl/carl@example.org\",\"isSpeaking\":false,"
         "\"name\":\"Carl/carl@example.org\",\"num\":7,\"quality\":0,\"videoState\":2}]"},
        {"get MessageLogModel unreadMessages", "ok 1"},
        {"rows AppListModel", "ok []"},
        {"rows tile3", "error no model tile3"},
        // Private slots and signals stay out of reach.
        {"call tile3 p_setNum [5]", "error no public slot p_setNum with 1 arguments"},
        {"call tile3 numChanged [5]", "error no public slot numChanged with 1 arguments"},
        {"call tile3 setNum [\"x\", 2]", "error no public slot setNum with 2 arguments"},
        {"call tile3 setNum {\"a\":1}", "error arguments are not a JSON array"},
        {"call tile3 setNum [[1]]", "error argument 1 does not convert to int"},
        {"bogus", "error unknown request"},
        {"", "error unknown request"},
    };
    expectReplies(socketPath, cases);
    // Looks at the object itself, so that setName is proved to have changed the tile and not just
    // the reply.
    auto *tile = view.rootObject()->findChild<QObject *>(QStringLiteral("tile3"));
    EXPECT_EQ(tile->property("name").toString(), QStringLiteral("Bert/bert@example.org"));
}

// What QML makes for repeaters and list views has a parent item but no
// QObject parent; "var" properties and functions hand back script values.
TEST_F(TestHooksTest, DelegatesScriptValuesAndRectangles)
{
    QQuickView view;
    registerUiObjects(view.engine());
    ASSERT_TRUE(loadScene(
        view, QStringLiteral("hooks-views.qml"),
        "import QtQuick 2.15\n"
        "Item { width: 300; height: 200\n"
        "  Item { objectName: \"box\"; x: 10; y: 20; width: 50; height: 40\n"
        "    Item { objectName: \"inner\"; x: 5; y: 6; width: 7; height: 8 }\n"
        "    Item { visible: false; Item { objectName: \"hiddenKid\"; width: 3; height: 3 } }\n"
        "  }\n"
        "  Row { y: 100; Repeater { model: 3; Rectangle { objectName: \"rep\" + index; width: 20; height: 10 } } }\n"
        "  ListView { objectName: \"list\"; y: 150; width: 100; height: 50; model: 2\n"
        "    delegate: Text { objectName: \"row\" + index; text: \"row \" + index } }\n"
        "  Timer { objectName: \"timer\"; interval: 1234 }\n"
        "  property var layout: ({ \"count\": 2, \"cols\": [1, 2], \"name\": \"grid\" })\n"
        "  property var nothing: undefined\n"
        "  objectName: \"rootItem\"\n"
        "  function twice(x) { return 2 * x }\n"
        "  function describe(name) { return { \"name\": name, \"parts\": [name.length, true] } }\n"
        "  function nothingBack() { }\n"
        "}\n"));

    // Rectangles are in scene coordinates: inner lies at 10 + 5 = 15 and 20 + 6 = 26, and rep1,
    // the second 20-wide item of the row at y 100, at x 20. An item under an invisible parent
    // gives null although it has a size. An undefined value also comes back as null.
    const std::vector<Case> cases = {
        {"get rep2 width", "ok 20"},
        {"get row1 text", "ok \"row 1\""},
        {"get timer interval", "ok 1234"},
        {"get rootItem layout", "ok {\"cols\":[1,2],\"count\":2,\"name\":\"grid\"}"},
        {"get rootItem nothing", "ok null"},
        {"call rootItem twice [21]", "ok 42"},
        {"call rootItem describe [\"abc\"]", "ok {\"name\":\"abc\",\"parts\":[3,true]}"},
        {"call rootItem nothingBack", "ok null"},
        {"rect inner", "ok {\"height\":8,\"width\":7,\"x\":15,\"y\":26}"},
        {"rect rep1", "ok {\"height\":10,\"width\":20,\"x\":20,\"y\":100}"},
        {"rect hiddenKid", "ok null"},
        {"rect timer", "error not an item timer"},
        {"rect nobody", "error no object nobody"},
        {"rect", "error usage: rect <item>"},
    };
    expectReplies(socketPath, cases);
}

TEST_F(TestHooksTest, OverlongLineClosesTheConnection)
{
    QQuickView view;
    registerUiObjects(view.engine());
    std::atomic<bool> done{false};
    // A plain bool is enough, since it is read only after join(). It stays false if the client
    // never connects, which fails the test too.
    bool closed = false;
    std::thread client([&] {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(20000)) {
            // 70 x 1024 = 71,680 bytes without a newline: the server never gets a complete line to
            // answer, so it can only go on buffering or hang up.
            socket.write(QByteArray(70 * 1024, 'x'));
            // The result is not checked, because the server may hang up before all the bytes are
            // written.
            socket.waitForBytesWritten(20000);
            // waitForDisconnected() returns false when the socket is already unconnected, so the
            // state is checked as well.
            closed = socket.waitForDisconnected(20000) || socket.state() == QLocalSocket::UnconnectedState;
        }
        done = true;
    });
    waitFor([&] { return done.load(); }, 60000);
    client.join();
    EXPECT_TRUE(closed);
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores. The
// permissions are not used when symlink is set.
struct DirCase {
    const char *name;
    QFile::Permissions permissions;
    bool symlink;
};

// Takes SetUp() and TearDown() from TestHooksTest and adds only the parameter, so each case starts
// with no directory at the path.
class UnsafeDirectory : public TestHooksTest, public testing::WithParamInterface<DirCase> { };

TEST_P(UnsafeDirectory, NoSocket)
{
    const DirCase c = GetParam();
    const QString dir = QFileInfo(socketPath).absolutePath();
    if (c.symlink) {
        // The target is open to its owner alone, so the link itself is the only ground for refusal
        // in this case.
        const QString target = dir + QStringLiteral("-target");
        QDir(target).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(target));
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(QFile::link(target, dir));
    } else {
        ASSERT_TRUE(QDir().mkpath(dir));
        // Set explicitly because the mode mkpath() gives depends on the umask.
        ASSERT_TRUE(QFile::setPermissions(dir, c.permissions));
    }
    QQuickView view;
    registerUiObjects(view.engine());
    // exists() follows links, so this also notices a socket made inside the link's target.
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    EXPECT_FALSE(socket.waitForConnected(1000));
    // Removes the link but not its target, so that the next test does not find a link at the
    // shared path. A plain directory stays until the next SetUp() clears it.
    QFile::remove(dir);
}

// The directory modes are 0750 and 0703: one opens only the group bits and the other only the bits
// for others, so a check that looked at just one set would fail a case.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeDirectory,
    testing::Values(
        DirCase{"group_readable",
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup, false},
        DirCase{"world_writable",
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteOther | QFile::ExeOther, false},
        DirCase{"symlink", QFile::Permissions(), true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
