// The render timer's averages (from given durations and from a real window
// under Xvfb) and the event filter's routing of keys, closes, activations
// and file-open requests, against a stand-in controller and host that
// record what reaches them.
#include "EventFilter.h"
#include "RenderTimer.h"
#include "globals.h"
#include "ui_support.h"

#include <QCloseEvent>
#include <QFileOpenEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

TEST(RenderTimerAverages, HundredFramesEach)
{
    RenderTimer timer;
    QSignalSpy fps(&timer, &RenderTimer::averageFPSChanged);
    QSignalSpy render(&timer, &RenderTimer::averageRenderTimeChanged);
    // Even rounds add 4 ms, so rounds 0 to 98 give 50 fours and 49 threes; the single calls
    // further down complete both batches.
    for (int i = 0; i < 99; ++i) {
        timer.addFrameInterval(20);
        timer.addRenderTime(i % 2 ? 3 : 4);
    }
    // Nothing until the 100th frame.
    EXPECT_EQ(timer.averageFPS(), 0.0);
    EXPECT_EQ(timer.averageRenderTime(), 0.0);
    timer.addFrameInterval(20); // 100 x 20 ms = 2,000 ms
    timer.addRenderTime(3); // 50 x 4 + 50 x 3 = 350 ms
    // 100 frames in 2 s are 50 a second, and 350 / 100 = 3.5 shows that the average keeps its
    // fraction. Both values are there at once, without an event loop, because the calls come from
    // the timer's own thread.
    EXPECT_DOUBLE_EQ(timer.averageFPS(), 50.0);
    EXPECT_DOUBLE_EQ(timer.averageRenderTime(), 3.5);
    EXPECT_EQ(fps.count(), 1);
    EXPECT_EQ(render.count(), 1);

    // The same averages again: no signal.
    for (int i = 0; i < 100; ++i) {
        // Starts with 3 instead of 4, but the sum is again 50 x 3 + 50 x 4 = 350 ms.
        timer.addFrameInterval(20);
        timer.addRenderTime(i % 2 ? 4 : 3);
    }
    EXPECT_EQ(fps.count(), 1);
    EXPECT_EQ(render.count(), 1);

    // A hundred frames in 0 ms: the rate becomes infinite, and that counts as a change, hence the
    // second signal.
    for (int i = 0; i < 100; ++i)
        timer.addFrameInterval(0);
    EXPECT_TRUE(std::isinf(timer.averageFPS()));
    EXPECT_EQ(fps.count(), 2);
}

TEST(RenderTimerAverages, FromAnotherThreadArriveQueued)
{
    // The timer lives on the test's thread, while the intervals are added from another one.
    RenderTimer timer;
    std::thread render([&] {
        for (int i = 0; i < 100; ++i)
            timer.addFrameInterval(40);
    });
    render.join();
    // Still zero although all 100 intervals were added, since queued values arrive only when this
    // thread's event loop turns, which waitFor() does next. 100 x 40 ms = 4 s then gives 25 frames
    // a second.
    EXPECT_EQ(timer.averageFPS(), 0.0);
    ASSERT_TRUE(waitFor([&] { return timer.averageFPS() != 0.0; }));
    EXPECT_DOUBLE_EQ(timer.averageFPS(), 25.0);
}

TEST(RenderTimerWindow, MeasuresTheScene)
{
    QQuickView view;
    auto *root = new QQuickItem();
    view.setContent(QUrl(), nullptr, root);
    auto *timer = new RenderTimer(root);
    view.resize(64, 64);
    view.show();
    // A window that is not exposed draws no frames, so there would be nothing to measure.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Keep frames coming until 100 were drawn.
    ASSERT_TRUE(waitFor(
        [&] {
            // A scene in which nothing changes is not redrawn, so each poll asks for another
            // frame.
            view.update();
            return timer->averageFPS() > 0.0;
        },
        60000));
    // Zero is allowed, because drawing an almost empty 64 x 64 scene may take less than the clock
    // can show.
    EXPECT_GE(timer->averageRenderTime(), 0.0);
}

// Items come and go on the GUI thread while the render thread draws: no
// frame may reach an item that is being destroyed (the sanitizers catch a
// call on a half destroyed item).
TEST(RenderTimerWindow, ItemsGoWhileTheWindowRenders)
{
    QQuickView view;
    auto *root = new QQuickItem();
    view.setContent(QUrl(), nullptr, root);
    view.resize(64, 64);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    int frames = 0;
    // With the view as context the lambda runs on the GUI thread even when the signal comes from
    // the render thread, so the counter can be a plain int.
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&frames] { ++frames; });
    for (int round = 0; round < 200; ++round) {
        auto *timer = new RenderTimer(root);
        view.update();
        QCoreApplication::processEvents();
        // Follows the update without any wait, so the item can go while a frame that includes it
        // is still being drawn. Over 200 rounds the two meet at varying points.
        delete timer;
    }
    // Shows that the window still draws after all the deletions; frames counted during the loop
    // are included.
    ASSERT_TRUE(waitFor(
        [&] {
            view.update();
            return frames > 10;
        },
        60000));
}

// ---- event filter ----

class FakeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAppCtrl MEMBER isAppCtrl)
    Q_PROPERTY(int appSpace READ getAppSpace WRITE setAppSpace NOTIFY appSpaceChanged)
public:
    // The tests change this after setController(), so the filter has to read the property when an
    // event arrives and not keep an early copy. It knows no FakeController type, so property and
    // slot names must match what it looks up.
    bool isAppCtrl = false;
    // Written directly by a test, this emits nothing; only setAppSpace() signals, which is how the
    // filter's own write can be told apart.
    int appSpace = 0;
    struct Key {
        int key;
        QString text;
        bool isUp;
    };
    std::vector<Key> keys;
    int getAppSpace() const { return appSpace; }
    void setAppSpace(int v)
    {
        // Writing the same value stays silent, so resetting a space that is already 0 gives no
        // signal.
        if (v == appSpace)
            return;
        appSpace = v;
        emit appSpaceChanged(v);
    }
signals:
    void appSpaceChanged(int appSpace);
public slots:
    void slot_sendAppShareKey(int key, QString text, bool isUp) { keys.push_back({key, text, isUp}); }
};

class FakeManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasAppShareCtrlAreaFocus MEMBER focus)
public:
    bool focus = false;
    bool canHide = true;
    int hides = 0;
public slots:
    // Counts the call even when it refuses, so a test can tell a refused hide from one that was
    // never asked for.
    bool hideWindow()
    {
        ++hides;
        return canHide;
    }
};

// One row of the key table: the state and the key event first, then what must come of it. consumed
// is the filter's return value, sent says whether the controller's slot is called, and sentText
// matters only if it is.
struct KeyCase {
    const char *name;
    bool haveController;
    bool inControl;
    bool focus;
    int key;
    const char *text;
    bool release;
    bool consumed;
    bool sent;
    const char *sentText;
    // The key sent when it is not the key pressed.
    int sentKey = 0;
};

class EventFilterKeys : public testing::TestWithParam<KeyCase> { };

TEST_P(EventFilterKeys, RoutesKeys)
{
    const KeyCase c = GetParam();
    FakeController controller;
    FakeManager manager;
    QWindow view;
    EventFilter filter(&manager, &view);
    // Without this call the filter has no controller, yet the fake still exists, so the check that
    // no key arrived works for that row too.
    if (c.haveController)
        filter.setController(&controller);
    controller.isAppCtrl = c.inControl;
    manager.focus = c.focus;
    QKeyEvent event(c.release ? QEvent::KeyRelease : QEvent::KeyPress, c.key, Qt::NoModifier,
                    QString::fromUtf8(c.text));
    EXPECT_EQ(filter.eventFilter(&view, &event), c.consumed);
    // Must stop the test on a mismatch, since keys[0] is read below.
    ASSERT_EQ(controller.keys.size(), c.sent ? 1u : 0u);
    if (c.sent) {
        // A sentKey of 0 stands for the pressed key itself; the Super rows name Qt::Key_Meta
        // instead.
        EXPECT_EQ(controller.keys[0].key, c.sentKey ? c.sentKey : c.key);
        EXPECT_EQ(controller.keys[0].text, QString::fromUtf8(c.sentText));
        EXPECT_EQ(controller.keys[0].isUp, c.release);
    }
}

// While in control, a Meta or Super release is sent and consumed with or without focus, and its
// text is dropped ("x" goes out empty); the press is left to the UI. A letter needs both control
// and focus, and then press and release both go out with their text.
INSTANTIATE_TEST_SUITE_P(
    Table, EventFilterKeys,
    testing::Values(
        KeyCase{"meta_press_not_sent", true, true, false, Qt::Key_Meta, "", false, false, false, ""},
        KeyCase{"meta_release_sent_without_focus", true, true, false, Qt::Key_Meta, "x", true, true, true, ""},
        KeyCase{"meta_release_sent_with_focus", true, true, true, Qt::Key_Meta, "", true, true, true, ""},
        KeyCase{"letter_press_with_focus", true, true, true, Qt::Key_A, "a", false, true, true, "a"},
        KeyCase{"letter_release_with_focus", true, true, true, Qt::Key_A, "a", true, true, true, "a"},
        KeyCase{"letter_without_focus_reaches_ui", true, true, false, Qt::Key_A, "a", false, false, false, ""},
        KeyCase{"not_in_control", true, false, true, Qt::Key_A, "a", false, false, false, ""},
        // X11 names the Windows key Super: it goes as Meta.
        KeyCase{"super_left_press_not_sent", true, true, true, Qt::Key_Super_L, "", false, false, false, ""},
        KeyCase{"super_left_release_sent_as_meta", true, true, false, Qt::Key_Super_L, "", true, true, true, "",
                Qt::Key_Meta},
        KeyCase{"super_right_release_sent_as_meta", true, true, true, Qt::Key_Super_R, "", true, true, true, "",
                Qt::Key_Meta},
        KeyCase{"meta_not_in_control", true, false, true, Qt::Key_Meta, "", true, false, false, ""},
        KeyCase{"no_controller", false, true, true, Qt::Key_A, "a", false, false, false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EventFilterWindow, CloseHidesOnlyForMinimizedStartThatCanHide)
{
    struct Case {
        bool minimized, canHide, consumed;
        int hides;
    };
    // A normal start never asks to hide. A minimized start asks once, and the close is consumed
    // only if the host agrees; a refusal lets it go on.
    const Case cases[] = {{false, true, false, 0}, {true, true, true, 1}, {true, false, false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "minimized " << c.minimized << " canHide " << c.canHide);
        FakeManager manager;
        manager.canHide = c.canHide;
        QWindow view, other;
        EventFilter filter(&manager, &view);
        startMinimized = c.minimized;
        QCloseEvent close;
        EXPECT_EQ(filter.eventFilter(&view, &close), c.consumed);
        EXPECT_EQ(manager.hides, c.hides);
        // A new event starts out accepted, so this proves that the filter cleared the flag.
        if (c.consumed)
            EXPECT_FALSE(close.isAccepted());
        QCloseEvent otherClose;
        // The filter acts only for the view it was given: closing another window is not consumed
        // and adds no hide.
        EXPECT_FALSE(filter.eventFilter(&other, &otherClose));
        EXPECT_EQ(manager.hides, c.hides);
    }
    // startMinimized is a global, so it is put back for the tests that follow.
    startMinimized = false;
}

TEST(EventFilterWindow, ActivationResetsShareSpaceAndFileOpenPassesOn)
{
    FakeController controller;
    FakeManager manager;
    QWindow view;
    EventFilter filter(&manager, &view);
    filter.setController(&controller);
    QSignalSpy space(&controller, &FakeController::appSpaceChanged);
    QEvent activate(QEvent::WindowActivate);
    EXPECT_FALSE(filter.eventFilter(&view, &activate));
    EXPECT_EQ(space.count(), 0);
    // Set without the setter, so the one signal counted below can come only from the filter's
    // reset.
    controller.appSpace = 640;
    EXPECT_FALSE(filter.eventFilter(&view, &activate));
    EXPECT_EQ(controller.appSpace, 0);
    ASSERT_EQ(space.count(), 1);
    EXPECT_EQ(space.at(0).at(0).toInt(), 0);

    // The request is logged and passed on to whoever the host connected
    // (its call-link handler); the event goes on.
    QSignalSpy opened(&filter, &EventFilter::fileOpenRequested);
    QFileOpenEvent open(QUrl(QStringLiteral("korvalin://call/anna@example.org")));
    EXPECT_FALSE(filter.eventFilter(&view, &open));
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toUrl(), QUrl(QStringLiteral("korvalin://call/anna@example.org")));
}

} // namespace

#include "ui_parts_test.moc"
