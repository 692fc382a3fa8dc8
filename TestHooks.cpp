/*
 * Answers one-line text requests on a local socket, so that another process can read properties,
 * item rectangles and model rows of the running user interface and call its methods.
 * installTestHooks registers a hook that is given the QML engine, and startIfRequested opens the
 * socket only if an environment variable holds its path. Complete lines go from onReadable to
 * handle, which finds the object by name through findObject and turns values into JSON with
 * toJson. Each request handled gets one line back, starting with "ok" or "error", in the order of
 * the requests.
 */
#include "TestHooks.h"

#include "UiRegistration.h"

#include "UrlHandler.h"
#include "globals.h"

#include <QApplication>
#include <QWidget>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QPointF>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QSet>
#include <QSize>

namespace {

constexpr qint64 kMaxLine = 64 * 1024;
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                             QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Containers call back in here for each element, so special types are also handled inside them: a
// list holding QSize(640, 480) gives [{"width":640,"height":480}].
QJsonValue toJson(const QVariant &value)
{
    if (!value.isValid())
        return QJsonValue();
    // A QML "var" property or a JavaScript function's result: a script
    // value, read as the plain values, lists and maps it holds.
    if (value.userType() == qMetaTypeId<QJSValue>()) {
        const QJSValue script = value.value<QJSValue>();
        if (script.isUndefined() || script.isNull())
            return QJsonValue();
        return toJson(script.toVariant());
    }
    switch (int(value.userType())) {
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QJsonObject{{"width", s.width()}, {"height", s.height()}};
    }
    case QMetaType::QSizeF: {
        const QSizeF s = value.toSizeF();
        return QJsonObject{{"width", s.width()}, {"height", s.height()}};
    }
    case QMetaType::QPoint:
    case QMetaType::QPointF: {
        const QPointF p = value.toPointF();
        return QJsonObject{{"x", p.x()}, {"y", p.y()}};
    }
    case QMetaType::QDateTime: return value.toDateTime().toString(Qt::ISODateWithMs);
    // A picture is reported by its size alone, 0 by 0 for a null one.
    case QMetaType::QImage: {
        const QImage image = value.value<QImage>();
        return QJsonObject{{"width", image.width()}, {"height", image.height()}};
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray list;
        for (const QVariant &v : value.toList())
            list.append(toJson(v));
        return list;
    }
    case QMetaType::QVariantMap: {
        QJsonObject map;
        const QVariantMap m = value.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            map.insert(it.key(), toJson(it.value()));
        return map;
    }
    default: break;
    }
    // An object is given by its objectName, which is empty if none was set; a null pointer becomes
    // JSON null.
    if (value.canConvert<QObject *>()) {
        QObject *object = value.value<QObject *>();
        return object ? QJsonValue(object->objectName()) : QJsonValue();
    }
    // A null result for a value that is not null itself means the conversion gave nothing usable,
    // so the value's text is sent instead.
    const QJsonValue plain = QJsonValue::fromVariant(value);
    if (!plain.isNull() || value.isNull())
        return plain;
    return value.toString();
}

QByteArray ok(const QJsonValue &value)
{
    // A one-element array serialises any value compactly; strip the brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For the number 5 the text is "[5]", three characters; mid(1, 1) leaves "5" and the reply is
    // "ok 5".
    return "ok " + text.mid(1, text.size() - 2);
}

QByteArray error(const QString &reason) { return "error " + reason.toUtf8(); }

// The directory that holds the socket: only the user may enter it.
bool makePrivateDirectory(const QString &path)
{
    QFileInfo info(path);
    if (!info.exists()) {
        // mkpath leaves the mode to the umask, so the permissions are set right after it. A
        // directory that already exists is only checked below, not altered.
        if (!QDir().mkpath(path) || !QFile::setPermissions(path, kOwnerOnly))
            return false;
        // QFileInfo caches what exists() read, so without this the checks below could still see a
        // missing path.
        info.refresh();
    }
    // isDir follows a link to its target, so a link to a directory would pass that test alone.
    if (info.isSymLink() || !info.isDir()) {
        qWarning() << "TestHooks:" << path << "is not a plain directory";
        return false;
    }
    // One bit is enough to refuse: mode 0700 passes, 0750 and 0711 do not.
    if (info.permissions() & kOthers) {
        qWarning() << "TestHooks:" << path << "is open to other users";
        return false;
    }
    return true;
}

// The first object of that name under the roots, breadth first through
// each object's children and, for an item, its child items: items that QML
// makes for a Repeater or a list view (and the root item of a view) have a
// parent item but often no QObject parent, so QObject::findChild misses them.
QObject *findNamed(std::initializer_list<QObject *> roots, const QString &name)
{
    QList<QObject *> queue;
    // An item is often both a child and a child item of the same parent; the set queues it once
    // and ends the walk if links form a loop.
    QSet<QObject *> seen;
    auto add = [&](QObject *o) {
        if (o && !seen.contains(o)) {
            seen.insert(o);
            queue.append(o);
        }
    };
    for (QObject *root : roots)
        add(root);
    // The size is read afresh on each pass because add appends while the loop runs.
    for (int i = 0; i < queue.size(); ++i) {
        QObject *o = queue.at(i);
        if (o->objectName() == name)
            return o;
        for (QObject *child : o->children())
            add(child);
        if (auto *item = qobject_cast<QQuickItem *>(o))
            for (QQuickItem *child : item->childItems())
                add(child);
    }
    return nullptr;
}

} // namespace

TestHooks *TestHooks::startIfRequested(QQmlEngine *engine)
{
    const QString path = QString::fromLocal8Bit(qgetenv("KORVALIN_TEST_HOOKS"));
    if (path.isEmpty() || !engine)
        return nullptr;
    const QString dir = QFileInfo(path).absolutePath();
    if (!makePrivateDirectory(dir)) {
        qWarning() << "TestHooks: no socket, unsafe directory" << dir;
        return nullptr;
    }
    // Has no parent until the TestHooks constructor adopts it, so the failing paths below delete
    // it by hand.
    auto *server = new QLocalServer();
    // Must come before listen, which creates the socket with these access rights.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a crashed process would make listen fail. This also removes one still
    // in use, so two running processes need different paths.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        qWarning() << "TestHooks: cannot listen on" << path << server->errorString();
        delete server;
        return nullptr;
    }
    // The socket we just made is ours: a directory of another owner is
    // refused even when it let us in.
    if (QFileInfo(server->fullServerName()).ownerId() != QFileInfo(dir).ownerId()) {
        qWarning() << "TestHooks:" << dir << "belongs to another user";
        delete server;
        return nullptr;
    }
    qDebug() << "TestHooks: listening on" << path;
    // The engine becomes the parent and deletes this object, and the server with it.
    return new TestHooks(engine, server);
}

TestHooks::TestHooks(QQmlEngine *e, QLocalServer *s) : QObject(e), engine(e), server(s)
{
    server->setParent(this);
    connect(server, &QLocalServer::newConnection, this, &TestHooks::onConnection);
}

void TestHooks::onConnection()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        // The server owns its sockets until it goes; this frees each one once its client leaves.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
    }
}

void TestHooks::onReadable(QLocalSocket *socket)
{
    // An unfinished line stays in the socket's buffer until its newline comes, so a request may
    // arrive in several pieces.
    while (socket->canReadLine()) {
        // The extra byte is for the newline, so a request may hold 65,536 bytes. A longer one
        // comes back without its newline and the connection is dropped with no reply.
        QByteArray line = socket->readLine(kMaxLine + 1);
        if (!line.endsWith('\n')) {
            socket->abort();
            return;
        }
        line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        socket->write(handle(line) + '\n');
    }
    // The same limit for a line whose newline has not come yet.
    if (socket->bytesAvailable() > kMaxLine)
        socket->abort();
}

// The first match wins, so a context property hides a window's object of the same name. A context
// property that holds no object does not end the search.
QObject *TestHooks::findObject(const QString &name) const
{
    if (name.isEmpty())
        return nullptr;
    if (engine) {
        const QVariant property = engine->rootContext()->contextProperty(name);
        if (QObject *object = property.value<QObject *>())
            return object;
    }
    // The call-link handler belongs to no view.
    if (urlHandler && name == QLatin1String("UrlHandler"))
        return urlHandler;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (QObject *found = findNamed({window, quick ? quick->contentItem() : nullptr}, name))
            return found;
    }
    // The native windows of the client (the file-transfer windows).
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == name)
                return widget;
            // findChild searches all levels below the widget but not the widget itself, hence the
            // separate test above.
            if (QObject *found = widget->findChild<QObject *>(name))
                return found;
        }
    }
    return nullptr;
}

QByteArray TestHooks::handle(const QByteArray &line)
{
    const QString text = QString::fromUtf8(line);
    const int firstSpace = text.indexOf(QLatin1Char(' '));
    // Without a space firstSpace is -1 and left(-1) gives the whole text, so a lone verb is still
    // recognised. A line that starts with a space has an empty verb and ends as an unknown
    // request.
    const QString verb = text.left(firstSpace);
    const QString rest = firstSpace < 0 ? QString() : text.mid(firstSpace + 1);
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);

    if (verb == QLatin1String("get")) {
        if (words.size() != 2)
            return error(QStringLiteral("usage: get <object> <property>"));
        QObject *object = findObject(words.at(0));
        if (!object)
            return error(QStringLiteral("no object ") + words.at(0));
        const QByteArray property = words.at(1).toUtf8();
        // property() gives an invalid value for an unknown name, which would be reported as null;
        // this check tells a missing property from an empty one.
        if (object->metaObject()->indexOfProperty(property.constData()) < 0 &&
            !object->dynamicPropertyNames().contains(property))
            return error(QStringLiteral("no property ") + words.at(1));
        return ok(toJson(object->property(property.constData())));
    }

    if (verb == QLatin1String("rect")) {
        if (words.size() != 1)
            return error(QStringLiteral("usage: rect <item>"));
        QObject *object = findObject(words.at(0));
        if (!object)
            return error(QStringLiteral("no object ") + words.at(0));
        auto *item = qobject_cast<QQuickItem *>(object);
        if (!item)
            return error(QStringLiteral("not an item ") + words.at(0));
        // What the user can see: an item hidden itself or through a parent
        // has no place.
        if (!item->isVisible() || !item->window())
            return ok(QJsonValue());
        // Scene coordinates are those of the item's window, not of the screen: an item at (10, 5)
        // in a parent at (30, 40) gives x 40 and y 45 if nothing is scaled or rotated.
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return ok(QJsonObject{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}});
    }

    if (verb == QLatin1String("rows")) {
        if (words.size() != 1)
            return error(QStringLiteral("usage: rows <model>"));
        // The cast passes null through, so a missing object and one that is not a model give the
        // same error.
        auto *model = qobject_cast<QAbstractItemModel *>(findObject(words.at(0)));
        if (!model)
            return error(QStringLiteral("no model ") + words.at(0));
        const QHash<int, QByteArray> roles = model->roleNames();
        QJsonArray rows;
        // Covers the top level and column 0 only; child rows of a tree model are not listed.
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            QJsonObject values;
            for (auto it = roles.begin(); it != roles.end(); ++it) {
                const QVariant value = model->data(index, it.key());
                if (value.isValid())
                    values.insert(QString::fromUtf8(it.value()), toJson(value));
            }
            // A row without values is still added as an empty object, so positions in the array
            // match row numbers.
            rows.append(values);
        }
        return ok(rows);
    }

    if (verb == QLatin1String("call")) {
        const QStringList head = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (head.size() < 2)
            return error(QStringLiteral("usage: call <object> <method> [<JSON array>]"));
        QObject *object = findObject(head.at(0));
        if (!object)
            return error(QStringLiteral("no object ") + head.at(0));
        QJsonArray args;
        // The arguments are cut from rest, not from the split words, because JSON strings may
        // contain spaces. The first bracket counts, so object and method names cannot contain one.
        const int argsAt = rest.indexOf(QLatin1Char('['));
        if (argsAt >= 0) {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(rest.mid(argsAt).toUtf8(), &parseError);
            if (parseError.error != QJsonParseError::NoError || !doc.isArray())
                return error(QStringLiteral("arguments are not a JSON array"));
            args = doc.array();
        } else if (head.size() > 2) {
            return error(QStringLiteral("arguments are not a JSON array"));
        }
        // Ten is the most QMetaMethod::invoke takes here, and the size of the arrays below.
        if (args.size() > 10)
            return error(QStringLiteral("too many arguments"));
        const QByteArray methodName = head.at(1).toUtf8();
        const QMetaObject *meta = object->metaObject();
        // Overloads are told apart by argument count, not type: the first match is used, and if an
        // argument does not convert, the request fails without trying the next.
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.name() != methodName || method.parameterCount() != args.size() ||
                method.access() != QMetaMethod::Public ||
                (method.methodType() != QMetaMethod::Slot && method.methodType() != QMetaMethod::Method))
                continue;
            QVariant values[10];
            QGenericArgument generic[10];
            for (int a = 0; a < args.size(); ++a) {
                const int type = method.parameterType(a);
                values[a] = args.at(a).toVariant();
                if (type != QMetaType::QVariant && !values[a].convert(type))
                    return error(QStringLiteral("argument %1 does not convert to %2")
                                     .arg(a + 1)
                                     .arg(QString::fromLatin1(QMetaType::typeName(type))));
                // invoke gets bare addresses: for a QVariant parameter that of the variant itself,
                // otherwise that of the value inside. Mixing them up would make the method read
                // the wrong memory. values must stay unchanged until the call is over.
                generic[a] = type == QMetaType::QVariant
                                 ? QGenericArgument("QVariant", &values[a])
                                 : QGenericArgument(method.parameterTypes().at(a).constData(), values[a].constData());
            }
            const int returnType = method.returnType();
            QVariant result;
            QGenericReturnArgument returned;
            // QML functions return a QVariant: it is the result itself, not
            // a value inside one.
            if (returnType == QMetaType::QVariant) {
                returned = QGenericReturnArgument("QVariant", &result);
            } else if (returnType != QMetaType::Void && returnType != QMetaType::UnknownType) {
                // Makes a default value of the return type, giving invoke storage of the right
                // size to write into.
                result = QVariant(returnType, nullptr);
                returned = QGenericReturnArgument(method.typeName(), result.data());
            }
            // A direct call finishes before invoke returns, so the result can be read at once.
            // Unused entries have no type name, which marks the end of the arguments.
            const bool invoked =
                method.invoke(object, Qt::DirectConnection, returned, generic[0], generic[1], generic[2], generic[3],
                              generic[4], generic[5], generic[6], generic[7], generic[8], generic[9]);
            if (!invoked)
                return error(QStringLiteral("call failed"));
            // A void method leaves result invalid, so its reply is "ok null".
            return ok(toJson(result));
        }
        return error(QStringLiteral("no public slot %1 with %2 arguments").arg(head.at(1)).arg(args.size()));
    }

    return error(QStringLiteral("unknown request"));
}

void installTestHooks()
{
    // The returned pointer can be dropped because the engine owns the object.
    setUiEngineHook([](QQmlEngine *engine) { TestHooks::startIfRequested(engine); });
}
