#pragma once

#include "SingleApplication.h"

#include <QStringList>

// The client's application object: single instance under the id "Korvalin",
// plus what a restart after the event loop needs.
class MyApp : public SingleApplication {
public:
    MyApp(int &argc, char **argv);
    MyApp(std::unique_ptr<SingleInstanceChannel> channel, int &argc, char **argv);
    ~MyApp() override;

    // Arguments of the process started after the event loop on a restart.
    QStringList restartArguments;
    bool restartOnQuit = false;
};
