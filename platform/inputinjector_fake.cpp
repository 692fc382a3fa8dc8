/*
 * Stands in for a real desktop by writing accepted input to a log as text lines. The log is shared
 * by all injectors and screen savers in the process and guarded by one mutex, while each injector
 * keeps its own sets of what is held. Refused input returns false before it touches either.
 */
#include "inputinjector_fake.h"

#include <mutex>
#include <set>

namespace {

std::mutex logMutex;
std::vector<std::string> &eventLog()
{
    // Built on first use, so it exists whenever a caller first needs it. Callers take logMutex
    // before touching it.
    static std::vector<std::string> log;
    return log;
}

void note(const std::string &line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    eventLog().push_back(line);
}

class FakeInputInjector : public InputInjector {
public:
    bool moveTo(int x, int y) override
    {
        note("move " + std::to_string(x) + " " + std::to_string(y));
        return true;
    }
    bool button(int b, bool down) override
    {
        if (b < 1 || b > 7)
            return false;
        hold(m_buttons, b, down);
        note("button " + std::to_string(b) + (down ? " down" : " up"));
        return true;
    }
    bool key(int vk, bool down) override
    {
        if (vk <= 0 || vk > 255)
            return false;
        hold(m_keys, vk, down);
        note("key " + std::to_string(vk) + (down ? " down" : " up"));
        return true;
    }
    bool character(uint16_t c, bool down) override
    {
        // As on X: control codes other than backspace and line feed have no
        // character to type.
        const bool control = (c < 0x20 && c != 8 && c != 10) || (c >= 0x7F && c < 0xA0);
        // Surrogate halves are refused too, and so is the release of a character that is not held.
        // Buttons and keys differ: their release is logged even without a press.
        if (control || (c >= 0xD800 && c <= 0xDFFF) || (!down && !m_chars.count(c)))
            return false;
        hold(m_chars, c, down);
        note("char " + std::to_string(c) + (down ? " down" : " up"));
        return true;
    }
    void releaseAll() override
    {
        // Loops over copies, because button(), key() and character() erase from the very sets
        // being walked. Going through them also logs the releases: with buttons 3 and 1 held,
        // "button 1 up" comes before "button 3 up".
        for (int b : std::set<int>(m_buttons))
            button(b, false);
        for (int k : std::set<int>(m_keys))
            key(k, false);
        for (int c : std::set<int>(m_chars))
            character(uint16_t(c), false);
    }
    bool anyHeld() const override { return !m_buttons.empty() || !m_keys.empty() || !m_chars.empty(); }

private:
    // A repeated press leaves one entry, so a single release clears it.
    static void hold(std::set<int> &held, int v, bool down)
    {
        if (down)
            held.insert(v);
        else
            held.erase(v);
    }
    std::set<int> m_buttons, m_keys, m_chars;
};

class FakeScreenSaverControl : public ScreenSaverControl {
public:
    void suspend() override { note("saver off"); }
    void resume() override { note("saver on"); }
};

} // namespace

std::vector<std::string> fakeInputEvents()
{
    // The copy is made under the lock, so the caller can read it while new events arrive.
    std::lock_guard<std::mutex> lock(logMutex);
    return eventLog();
}

void fakeInputClear()
{
    std::lock_guard<std::mutex> lock(logMutex);
    eventLog().clear();
}

std::unique_ptr<InputInjector> createFakeInputInjector() { return std::make_unique<FakeInputInjector>(); }
std::unique_ptr<ScreenSaverControl> createFakeScreenSaverControl()
{
    return std::make_unique<FakeScreenSaverControl>();
}
