/*
 * Installs the message handler and feeds it Qt messages to see which ones open a graphics warning
 * box, what the box says and whether closing it ends the application. Each message is also
 * expected at a recording handler placed behind the one under test. Warnings may come from any
 * thread, but the box appears in the main one, so tests let the event loop run before looking for
 * it. The flag graphicsWarningPending allows one match per run and is set again for each test.
 */
#include "MySettings.h"
#include "globals.h"
#include "message_boxes.h"
#include "messageHandler.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <thread>

namespace {

const char contextText[] = "QtQuick: failed to create OpenGL context";
const char shaderText[] = "QQuickCustomMaterialShader: Shader compilation failed";

// Qt calls a message handler in the thread that logs, so the list is shared between the worker and
// the test.
QMutex passedMutex;
QStringList passedOn;

void recordingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&passedMutex);
    passedOn << message;
}

// Ten short rounds rather than one, so that work queued while handling an event is also delivered.
void settle()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Joining means the handler has finished when this returns; the box itself still waits for the
// main thread's event loop. The "%s" keeps percent signs in the text from being read as formats.
void warnFromWorker(const QString &text)
{
    std::thread t([text] { qWarning("%s", qPrintable(text)); });
    t.join();
}

// Closes the box from inside the event loop; true when that ended the loop.
// The box's handler runs within accept(), so a quit it asks for comes before
// the loop's own end shortly after.
bool closingQuits(QMessageBox *box)
{
    QTimer::singleShot(0, box, [box] { box->accept(); });
    // The fallback ends the loop with 99 if closing the box did not, so a result of 0 means the
    // box's handler asked to quit.
    QTimer::singleShot(200, [] { QCoreApplication::exit(99); });
    const bool quit = QCoreApplication::exec() == 0;
    settle();
    return quit;
}

class MessageHandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // An earlier test may have used up the single match, which would keep later ones from
        // seeing a box.
        graphicsWarningPending = true;
        {
            QMutexLocker lock(&passedMutex);
            passedOn.clear();
        }
        previousMessageHandler = recordingHandler;
        qInstallMessageHandler(messageHandler);
        own.databaseURL = QStringLiteral("https://dir.example.org/korvalin/");
        settings = &own;
    }

    void TearDown() override
    {
        // The handler is removed and the pointer cleared before the member settings are destroyed.
        // Leftover boxes are then closed so that the next test's openBox() cannot find them.
        qInstallMessageHandler(nullptr);
        settings = nullptr;
        while (QMessageBox *box = openBox()) {
            box->reject();
            settle();
        }
        settle();
    }

    QStringList passed()
    {
        QMutexLocker lock(&passedMutex);
        return passedOn;
    }

    MySettings own;
};

// The level and the text must both match: known texts at other levels and an unknown warning leave
// the watch armed, yet all four messages are passed on.
TEST_F(MessageHandlerTest, OtherLevelsAndTextsAreOnlyPassedOn)
{
    qDebug("%s", contextText);
    qCritical("%s", shaderText);
    qInfo("%s", contextText);
    qWarning("an unrelated warning");
    settle();
    EXPECT_TRUE(graphicsWarningPending.load());
    EXPECT_EQ(openBox(), nullptr);
    EXPECT_EQ(passed().size(), 4);
}

TEST_F(MessageHandlerTest, ContextFailureFromAnotherThreadOpensTheBoxHereAndQuits)
{
    // The known text sits between a prefix and a suffix, so it has to be found anywhere in the
    // message.
    warnFromWorker(QStringLiteral("render: ") + QLatin1String(contextText) + QStringLiteral(" (GLX)"));
    EXPECT_FALSE(graphicsWarningPending.load());
    QMessageBox *box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(box->checkBox(), nullptr) << "a context failure cannot be silenced";
    EXPECT_TRUE(box->windowTitle().endsWith(QStringLiteral("compatibility problem")));
    EXPECT_TRUE(box->text().contains(QStringLiteral("<a href=\"https://dir.example.org/korvalin/legacy\">")))
        << box->text().toStdString();
    EXPECT_EQ(passed().size(), 1) << "the match is passed on too";

    EXPECT_TRUE(closingQuits(box));

    // The first match of a run was the only one.
    warnFromWorker(QLatin1String(contextText));
    settle();
    EXPECT_EQ(openBox(), nullptr);
    EXPECT_EQ(passed().size(), 2);
}

// Silencing hides the box but still uses up the one match, so even a context failure afterwards
// shows nothing.
TEST_F(MessageHandlerTest, SilencedShaderFailureShowsNothingAndEndsTheWatch)
{
    own.disableDialog(MySettings::DIALOG_GRAPHICS_WARNING);
    qWarning("%s", shaderText);
    EXPECT_FALSE(graphicsWarningPending.load());
    settle();
    EXPECT_EQ(openBox(), nullptr);
    qWarning("%s", contextText);
    settle();
    EXPECT_EQ(openBox(), nullptr);
}

TEST_F(MessageHandlerTest, ShaderFailureOffersNeverAgainAndDoesNotQuit)
{
    qWarning("%s", shaderText);
    QMessageBox *box = waitForBox();
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->checkBox(), nullptr);
    // The tick takes effect when the box closes, so the setting is checked only after
    // closingQuits.
    box->checkBox()->setChecked(true);
    EXPECT_FALSE(closingQuits(box));
    EXPECT_TRUE(own.isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
}

TEST_F(MessageHandlerTest, UntickedBoxLeavesTheMaskAlone)
{
    qWarning("%s", shaderText);
    QMessageBox *box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(closingQuits(box));
    EXPECT_FALSE(own.isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
}

TEST_F(MessageHandlerTest, LinkIsTheDirectoryUrlPlusLegacyAndEscaped)
{
    // The address contains a quote and tags that would break out of the link if inserted raw.
    // "legacy" is appended directly, with no slash added.
    own.databaseURL = QStringLiteral("http://plain.example/korvalin/\"><b>x</b>");
    qWarning("%s", shaderText);
    QMessageBox *box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(
        box->text().contains(QStringLiteral("http://plain.example/korvalin/&quot;&gt;&lt;b&gt;x&lt;/b&gt;legacy")))
        << box->text().toStdString();
    EXPECT_FALSE(box->text().contains(QStringLiteral("<b>x</b>")));
}

TEST_F(MessageHandlerTest, WarningBeforeTheSettingsExistIsSafe)
{
    settings = nullptr;
    qWarning("%s", shaderText);
    QMessageBox *box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains(QString::fromLatin1(MySettings::defaultDatabaseUrl()) + QStringLiteral("legacy")));
    // Ticking the box here makes its closing handler run with no settings object in which to
    // record the choice.
    box->checkBox()->setChecked(true);
    EXPECT_FALSE(closingQuits(box));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Otherwise closing the only window could itself end the loop with 0, and closingQuits would
    // report a quit the handler never asked for.
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
