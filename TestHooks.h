// A window into a running client for process tests, and nothing else: it
// exists only when the environment variable KORVALIN_TEST_HOOKS names a
// socket path. The socket is a user-only local socket in a directory only
// the user may enter (created with mode 0700 when missing; an existing one
// that is a symbolic link, belongs to someone else or is open to others is
// refused and no socket is opened).
//
// Protocol: UTF-8 lines ending in "\n"; every request gets one reply line,
// in order. Objects are named either by a context property of the root QML
// context ("MyOstrel", "MessageLogModel", ...) or by the objectName of an
// object inside a top-level Qt Quick window (the window itself included;
// the search walks the item tree as well as the object tree, so delegates
// of repeaters and list views are found) or a top-level widget (the
// file-transfer windows); "UrlHandler" is the call-link handler.
//
//   get <object> <property>         ok <JSON value of the property>
//   rect <item>                     ok {"x","y","width","height"}: the
//                                      item's rectangle in its window, null
//                                      while it is not visible
//   rows <model>                    ok <JSON array: per row an object of
//                                      role name -> value; roles without
//                                      a value are left out>
//   call <object> <method> [<JSON array of arguments>]
//                                   ok <JSON return value, null for void>
//   anything that fails             error <reason>
//
// call reaches public slots and invokable methods only, chosen by name and
// argument count; each argument is converted to the parameter's type.
// Values: numbers, booleans, strings as themselves; sizes as {"width",
// "height"}, points as {"x","y"}, times as ISO 8601 text, images as their
// size, objects as their objectName, lists and maps element by element;
// QML "var" values and JavaScript results as the values they hold.
// Lines longer than 64 KiB close the connection.
#pragma once

#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;
class QQmlEngine;

// Makes every user-interface engine the client registers start the socket
// when the environment asks for it (registerUiObjects' hook); the client
// program and the tests that drive its objects call it at start-up.
void installTestHooks();

class TestHooks : public QObject {
    Q_OBJECT
public:
    // Starts listening when the environment asks for it; null otherwise (or
    // when the socket cannot be made safely, which is logged).
    static TestHooks *startIfRequested(QQmlEngine *engine);

private:
    // One request line without its newline; the reply without newline.
    QByteArray handle(const QByteArray &line);
    TestHooks(QQmlEngine *engine, QLocalServer *server);
    void onConnection();
    void onReadable(QLocalSocket *socket);
    QObject *findObject(const QString &name) const;

    QPointer<QQmlEngine> engine;
    QLocalServer *server;
};
