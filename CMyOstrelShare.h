// The controller's application sharing: the share list, starting and
// ending a share, remote-control grants, and on a viewer with control the
// view's input over the shared picture turned into remote-control events.
// Everything here runs on the GUI thread.
#pragma once

#include <QString>

class CMyOstrel;

class CMyOstrelShare {
public:
    explicit CMyOstrelShare(CMyOstrel &controller) : m_c(controller) { }

    void shareApp(const QString &target);
    void unshareApp(const QString &target);
    void checkAppShare();
    void enableAppCtrl(int num);
    void disableAppCtrl(int num);
    void sendKey(int key, const QString &text, bool isUp);
    void mouseMoved(int x, int y);
    void mousePressed(int button, int x, int y);
    void mouseReleased(int button, int x, int y);
    void mouseWheel(int x, int y);
    void receiving(bool state);
    void controlling(bool state);

private:
    // A grant or its end for the member in the row num, as moderator.
    void setAppCtrl(int num, bool on);
    // The button's event of the pair (down, up), when the controlled share
    // takes input from us.
    void sendButton(int button, bool down, int x, int y);

    CMyOstrel &m_c;
};
