// Input replayed on this desktop for a remote participant who steers a
// shared window: pointer moves to desktop pixels, buttons, wheel clicks,
// keys by Windows virtual-key code (the wire speaks those) and typed
// characters. The injector remembers what it holds down, so a withdrawn
// control never leaves a button or key pressed.
#pragma once

#include <cstdint>
#include <memory>

class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual bool moveTo(int x, int y) = 0;
    // 1 left, 2 middle, 3 right; 4 and 5 the vertical wheel up and down, 6
    // and 7 the horizontal wheel left and right (one click per call pair).
    virtual bool button(int button, bool down) = 0;
    // A Windows virtual-key code; false when it has no key here.
    virtual bool key(int virtualKey, bool down) = 0;
    // A character of the Basic Multilingual Plane, by whatever key types it
    // (with Shift when needed), or through a spare key bound to it; false
    // when it has no character to type (a control code). A desktop may type
    // the whole character at its press and take its release as done.
    virtual bool character(uint16_t codeUnit, bool down) = 0;
    // Releases every button and key this injector holds down.
    virtual void releaseAll() = 0;
    virtual bool anyHeld() const = 0;
};

// XTest on $DISPLAY, or the fake when KORVALIN_SCREEN=fake; null without a display.
std::unique_ptr<InputInjector> createInputInjector();

// The desktop's power saving: off while the desktop is being captured (a
// blanked screen would be sent as black), back as it was afterwards.
class ScreenSaverControl {
public:
    virtual ~ScreenSaverControl() = default;
    virtual void suspend() = 0; // remembers the settings, switches them off
    virtual void resume() = 0; // restores what suspend() switched off
};
std::unique_ptr<ScreenSaverControl> createScreenSaverControl();
