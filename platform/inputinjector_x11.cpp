// Input injection through XTest. Keys arrive as Windows virtual-key codes
// and go out as the keysym of the same key; typed characters go out, pressed
// and released at once, as the key that types them on this keyboard (at
// the level that types them, whatever Shift the viewer holds), or, when no
// key types them (an accented letter on a US layout), through a spare
// keycode bound to the character, kept bound while the injector lives.
#include "screengrab_x11conn.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>
#include <X11/keysym.h>
#undef CursorShape

#include "inputinjector.h"
#include "inputinjector_fake.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

bool fakeWanted()
{
    const char *which = std::getenv("KORVALIN_SCREEN");
    return which && std::strcmp(which, "fake") == 0;
}

// The keysym of each Windows virtual key that has one here.
KeySym keysymForVirtualKey(int vk)
{
    if (vk >= 48 && vk <= 57)
        return XK_0 + KeySym(vk - 48);
    if (vk >= 65 && vk <= 90)
        return XK_a + KeySym(vk - 65);
    if (vk >= 96 && vk <= 105)
        return XK_KP_0 + KeySym(vk - 96);
    if (vk >= 112 && vk <= 135)
        return XK_F1 + KeySym(vk - 112);
    switch (vk) {
    case 3: return XK_Cancel;
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 12: return XK_Clear;
    case 13: return XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 19: return XK_Pause;
    case 20: return XK_Caps_Lock;
    case 27: return XK_Escape;
    case 31: return XK_Mode_switch;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 41: return XK_Select;
    case 42: return XK_Print;
    case 43: return XK_Execute;
    case 44: return XK_Print;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 47: return XK_Help;
    case 91: return XK_Super_L;
    case 92: return XK_Super_R;
    case 93: return XK_Menu;
    case 95: return XF86XK_Sleep;
    case 106: return XK_KP_Multiply;
    case 107: return XK_KP_Add;
    case 108: return XK_KP_Separator;
    case 109: return XK_KP_Subtract;
    case 110: return XK_KP_Decimal;
    case 111: return XK_KP_Divide;
    case 144: return XK_Num_Lock;
    case 145: return XK_Scroll_Lock;
    case 160: return XK_Shift_L;
    case 161: return XK_Shift_R;
    case 162: return XK_Control_L;
    case 163: return XK_Control_R;
    case 164: return XK_Alt_L;
    case 165: return XK_Alt_R;
    case 166: return XF86XK_Back;
    case 167: return XF86XK_Forward;
    case 168: return XF86XK_Refresh;
    case 169: return XF86XK_Stop;
    case 170: return XF86XK_Search;
    case 171: return XF86XK_Favorites;
    case 172: return XF86XK_HomePage;
    case 173: return XF86XK_AudioMute;
    case 174: return XF86XK_AudioLowerVolume;
    case 175: return XF86XK_AudioRaiseVolume;
    case 176: return XF86XK_AudioNext;
    case 177: return XF86XK_AudioPrev;
    case 178: return XF86XK_AudioStop;
    case 179: return XF86XK_AudioPlay;
    case 180: return XF86XK_Mail;
    case 181: return XF86XK_AudioMedia;
    case 182: return XF86XK_MyComputer;
    case 183: return XF86XK_Calculator;
    case 250: return XF86XK_AudioPlay;
    case 251: return XF86XK_ZoomIn;
    case 254: return XK_Clear;
    default: return NoSymbol;
    }
}

KeySym keysymForCharacter(uint16_t c)
{
    switch (c) {
    case 8: return XK_BackSpace;
    case 10: return XK_Return;
    default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF))
        return NoSymbol;
    if (c <= 0xFF)
        return KeySym(c);
    return KeySym(0x01000000u | c);
}

// Clients read a new keyboard mapping when they handle its notify event;
// a press sent at once could still be read with the old one.
constexpr int kMappingSettleMs = 40;

class X11InputInjector : public InputInjector {
public:
    explicit X11InputInjector(Display *d) : m_d(d) { XDisplayKeycodes(d, &m_minKeycode, &m_maxKeycode); }
    ~X11InputInjector() override
    {
        releaseAll();
        unbindSpares();
        XCloseDisplay(m_d);
    }

    bool moveTo(int x, int y) override
    {
        XTestFakeMotionEvent(m_d, DefaultScreen(m_d), x, y, CurrentTime);
        XFlush(m_d);
        return true;
    }

    bool button(int b, bool down) override
    {
        if (b < 1 || b > 7)
            return false;
        if (down)
            m_buttons.insert(b);
        else
            m_buttons.erase(b);
        XTestFakeButtonEvent(m_d, unsigned(b), down, CurrentTime);
        XFlush(m_d);
        return true;
    }

    bool key(int vk, bool down) override
    {
        const KeySym ks = keysymForVirtualKey(vk);
        if (ks == NoSymbol)
            return false;
        const KeyCode kc = XKeysymToKeycode(m_d, ks);
        if (!kc)
            return false;
        if (down)
            m_keys.insert(kc);
        else
            m_keys.erase(kc);
        XTestFakeKeyEvent(m_d, kc, down, CurrentTime);
        XFlush(m_d);
        return true;
    }

    bool character(uint16_t c, bool down) override
    {
        const KeySym ks = keysymForCharacter(c);
        if (ks == NoSymbol)
            return false;
        // The whole character goes at the press: a key left down until the
        // viewer's release would repeat on this desktop, and a release may
        // come with another text than its press.
        if (!down)
            return true;
        KeyCode kc = XKeysymToKeycode(m_d, ks);
        const bool plain = kc && XkbKeycodeToKeysym(m_d, kc, 0, 0) == ks;
        const bool shifted = kc && !plain && XkbKeycodeToKeysym(m_d, kc, 0, 1) == ks;
        if (!plain && !shifted) {
            // Not on the first two levels of any key (or on none): a key of
            // its own, whatever the modifiers.
            kc = spareFor(ks);
            if (!kc)
                return false;
        }
        // The character is typed as the viewer typed it: a Shift the viewer
        // holds (replayed as a key) must not turn "<" into ">", so it is
        // lifted for a character of the first level and put back after.
        const std::vector<KeyCode> heldShift = shiftsHeld();
        const KeyCode shiftKey = XKeysymToKeycode(m_d, XK_Shift_L);
        const bool addShift = shifted && heldShift.empty() && shiftKey;
        const bool liftShift = plain && !heldShift.empty();
        if (addShift)
            XTestFakeKeyEvent(m_d, shiftKey, True, CurrentTime);
        for (KeyCode held : heldShift)
            if (liftShift)
                XTestFakeKeyEvent(m_d, held, False, CurrentTime);
        XTestFakeKeyEvent(m_d, kc, True, CurrentTime);
        XTestFakeKeyEvent(m_d, kc, False, CurrentTime);
        for (KeyCode held : heldShift)
            if (liftShift)
                XTestFakeKeyEvent(m_d, held, True, CurrentTime);
        if (addShift)
            XTestFakeKeyEvent(m_d, shiftKey, False, CurrentTime);
        XFlush(m_d);
        return true;
    }

    void releaseAll() override
    {
        for (KeyCode kc : std::set<KeyCode>(m_keys))
            XTestFakeKeyEvent(m_d, kc, False, CurrentTime);
        m_keys.clear();
        for (int b : std::set<int>(m_buttons))
            XTestFakeButtonEvent(m_d, unsigned(b), False, CurrentTime);
        m_buttons.clear();
        XFlush(m_d);
    }

    bool anyHeld() const override { return !m_buttons.empty() || !m_keys.empty(); }

private:
    // The Shift keys replayed and still held.
    std::vector<KeyCode> shiftsHeld() const
    {
        std::vector<KeyCode> held;
        for (KeyCode kc : m_keys) {
            const KeySym ks = XkbKeycodeToKeysym(m_d, kc, 0, 0);
            if (ks == XK_Shift_L || ks == XK_Shift_R)
                held.push_back(kc);
        }
        return held;
    }

    // A keycode bound to ks on both levels. The bindings stay: a program
    // reads the keyboard mapping when it handles the key, which on a busy
    // desktop is late, and a binding taken back or changed by then would
    // type another character. So every free keycode is taken before one is
    // bound anew, the longest unused first.
    KeyCode spareFor(KeySym ks)
    {
        for (auto it = m_spares.begin(); it != m_spares.end(); ++it)
            if (it->first == ks) {
                const auto entry = *it;
                m_spares.erase(it);
                m_spares.push_back(entry);
                return entry.second;
            }
        KeyCode spare = freeKeycode();
        if (!spare && !m_spares.empty()) {
            spare = m_spares.front().second;
            m_spares.erase(m_spares.begin());
        }
        if (!spare)
            return 0;
        KeySym both[2] = {ks, ks};
        XChangeKeyboardMapping(m_d, spare, 2, both, 1);
        XSync(m_d, False);
        // Clients read a new mapping when they handle its notify event.
        std::this_thread::sleep_for(std::chrono::milliseconds(kMappingSettleMs));
        m_spares.emplace_back(ks, spare);
        return spare;
    }

    // A keycode without any keysym and not bound here yet.
    KeyCode freeKeycode()
    {
        int perKeycode = 0;
        const int count = m_maxKeycode - m_minKeycode + 1;
        KeySym *map = XGetKeyboardMapping(m_d, KeyCode(m_minKeycode), count, &perKeycode);
        if (!map)
            return 0;
        KeyCode spare = 0;
        for (int kc = m_maxKeycode; kc >= m_minKeycode && !spare; --kc) {
            bool empty = true;
            for (int i = 0; i < perKeycode && empty; ++i)
                empty = map[(kc - m_minKeycode) * perKeycode + i] == NoSymbol;
            if (empty)
                spare = KeyCode(kc);
        }
        XFree(map);
        return spare;
    }

    // The bound keycodes go back to no keysym with the injector.
    void unbindSpares()
    {
        KeySym none[2] = {NoSymbol, NoSymbol};
        for (const auto &entry : m_spares)
            XChangeKeyboardMapping(m_d, entry.second, 2, none, 1);
        m_spares.clear();
        XSync(m_d, False);
    }

    Display *m_d;
    int m_minKeycode = 8, m_maxKeycode = 255;
    std::set<int> m_buttons;
    std::set<KeyCode> m_keys;
    std::vector<std::pair<KeySym, KeyCode>> m_spares; // least recently used first
};

class X11ScreenSaverControl : public ScreenSaverControl {
public:
    ~X11ScreenSaverControl() override
    {
        resume();
        if (m_d)
            XCloseDisplay(m_d);
    }
    void suspend() override
    {
        if (m_suspended)
            return;
        if (!m_d)
            m_d = openX11Display();
        if (!m_d)
            return;
        XGetScreenSaver(m_d, &m_timeout, &m_interval, &m_blanking, &m_exposures);
        XSetScreenSaver(m_d, 0, m_interval, m_blanking, m_exposures);
        int event = 0, error = 0;
        m_dpmsWasOn = false;
        if (DPMSQueryExtension(m_d, &event, &error) && DPMSCapable(m_d)) {
            CARD16 level = 0;
            BOOL on = False;
            if (DPMSInfo(m_d, &level, &on) && on) {
                DPMSDisable(m_d);
                m_dpmsWasOn = true;
            }
        }
        XFlush(m_d);
        m_suspended = true;
    }
    void resume() override
    {
        if (!m_suspended || !m_d)
            return;
        XSetScreenSaver(m_d, m_timeout, m_interval, m_blanking, m_exposures);
        if (m_dpmsWasOn)
            DPMSEnable(m_d);
        XFlush(m_d);
        m_suspended = false;
    }

private:
    Display *m_d = nullptr;
    bool m_suspended = false;
    bool m_dpmsWasOn = false;
    int m_timeout = 0, m_interval = 0, m_blanking = 0, m_exposures = 0;
};

} // namespace

std::unique_ptr<InputInjector> createInputInjector()
{
    if (fakeWanted())
        return createFakeInputInjector();
    Display *d = openX11Display();
    if (!d)
        return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        XCloseDisplay(d);
        return nullptr;
    }
    return std::make_unique<X11InputInjector>(d);
}

std::unique_ptr<ScreenSaverControl> createScreenSaverControl()
{
    if (fakeWanted())
        return createFakeScreenSaverControl();
    return std::make_unique<X11ScreenSaverControl>();
}
