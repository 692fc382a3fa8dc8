// Test controls of the fake injector and screen saver (KORVALIN_SCREEN=fake):
// every injected event as a line, in order.
#pragma once

#include "inputinjector.h"

#include <string>
#include <vector>

// "move x y", "button b down|up", "key vk down|up", "char c down|up",
// "saver off", "saver on".
std::vector<std::string> fakeInputEvents();
void fakeInputClear();

std::unique_ptr<InputInjector> createFakeInputInjector();
std::unique_ptr<ScreenSaverControl> createFakeScreenSaverControl();
