/*
 * Sets up the single-instance application, under its fixed id or around a channel the caller
 * already holds.
 */
#include "MyApp.h"

#include "singleinstance.h"

MyApp::MyApp(int &argc, char **argv) : SingleApplication(QStringLiteral("Korvalin"), argc, argv) { }

MyApp::MyApp(std::unique_ptr<SingleInstanceChannel> channel, int &argc, char **argv)
    : SingleApplication(std::move(channel), argc, argv)
{ }

MyApp::~MyApp() = default;
