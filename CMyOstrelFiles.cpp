/*
 * Sends a local file in small pieces and writes one incoming file at a time into a folder below
 * the user's documents. sendFile announces name and length, then sendPieces loops and runs events
 * in between, so the call returns only when the transfer is over. On the receiving side fileStart
 * checks the name and opens the target, fileData appends until the announced length is reached,
 * and fileStop or senderLeft drops the partial file. m_receiveFileSender carries the state: 0
 * means idle, and data or stops from anyone but that member are ignored.
 */
#include "CMyOstrelFiles.h"

#include "CMyOstrel.h"
#include "ParticipantTable.h"
#include "desktop.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>

namespace {

// Upper bound of one read and the size of the buffer in sendPieces, so a chunk must not exceed it.
// fileChunkBytes reaches it at 6120 kbit/s: 6120 * 1000 / 8 / 30 = 25500.
constexpr int kFileReadBuffer = 25500;
constexpr int kFilePiece = 960;
// Announced lengths are signed 32-bit on the wire.
constexpr qint64 kMaxFileLength = 0x7fffffff;

const QString receivedFolderName = QStringLiteral("My Korvalin Received Files");

// The documents folder, looked up at the first incoming file and kept.
QString documentsFolder;

// "Ann/ann@example.org" -> "Ann": the user name without its mail address.
QString userPart(const QString &nameMail)
{
    const int slash = nameMail.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? nameMail : nameMail.left(slash);
}

// The file windows stay above the conference and never close themselves.
void setUpTransferWindow(QProgressDialog &dialog, const QString &title)
{
    dialog.setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(title);
    dialog.setAutoReset(false);
    dialog.setAutoClose(false);
    dialog.setMinimumDuration(0);
}

} // namespace

CMyOstrelFiles::CMyOstrelFiles(CMyOstrel &controller) : m_c(controller)
{
    m_dialog = new QProgressDialog();
    m_dialog->setObjectName(QStringLiteral("fileReceiveDialog"));
    setUpTransferWindow(*m_dialog, tr(" File Transfer"));
    m_openButton = new QPushButton(tr("open"), m_dialog);
    m_openButton->setObjectName(QStringLiteral("fileOpenButton"));
    m_openButton->setDefault(true);
    m_openButton->setEnabled(false);
    QObject::connect(m_openButton, SIGNAL(clicked()), &m_c, SLOT(slot_open_file()));
    // As the dialog's cancel button it also closes the window when clicked, besides reaching the
    // controller's slot. The dialog takes ownership of it.
    m_dialog->setCancelButton(m_openButton);
    m_label = new QLabel(m_dialog);
    // The label shows a peer's file name and name: never read as markup.
    m_label->setTextFormat(Qt::PlainText);
    m_dialog->setLabel(m_label);
    // A progress dialog shows itself after its minimum duration; nothing is
    // transferred yet.
    m_dialog->reset();
    m_dialog->hide();
}

CMyOstrelFiles::~CMyOstrelFiles()
{
    delete m_dialog;
    delete m_receiveFile;
}

QString CMyOstrelFiles::tr(const char *text) { return CMyOstrel::tr(text); }

int CMyOstrelFiles::fileChunkBytes(float kbps)
{
    const double bytes = double(kbps) * 1000.0 * 0.125 / 30.0;
    // Negated so that NaN falls back to one piece as well, like zero and negative rates. A rate of
    // 1000 kbit/s gives 4166 bytes, cut from 4166.67.
    if (!(bytes >= 1.0))
        return kFilePiece;
    return bytes > kFileReadBuffer ? kFileReadBuffer : int(bytes);
}

void CMyOstrelFiles::sendFile(const QString &addressee, const QUrl &fileUrl)
{
    if (fileUrl.isEmpty() || !fileUrl.isLocalFile())
        return;
    QFile file(fileUrl.toLocalFile());
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    // The progress dialog and the receiver count in int, so 2147483647 bytes still go and one more
    // is refused.
    if (size > kMaxFileLength) {
        emit m_c.messagePopup(tr("%1 is too large to be sent (2 GB and more).").arg(QFileInfo(file).fileName()),
                              QStringLiteral("Korvalin"));
        return;
    }
    const QString name = QFileInfo(file).fileName();

    QProgressDialog dialog;
    dialog.setObjectName(QStringLiteral("fileSendDialog"));
    setUpTransferWindow(dialog, tr(" File Transfer"));
    dialog.setMaximum(int(size));
    auto *label = new QLabel(tr("send:\t") + name + tr("\nto:\t") + userPart(addressee), &dialog);
    label->setTextFormat(Qt::PlainText);
    dialog.setLabel(label);
    auto *cancel = new QPushButton(tr("cancel"), &dialog);
    cancel->setDefault(true);
    dialog.setCancelButton(cancel);
    dialog.setValue(0);
    dialog.show();
    dialog.raise();

    // toName points into this array, so it has to live until sendPieces returns. An empty
    // addressee becomes a null name, which stands for all members.
    const QByteArray to = addressee.toUtf8();
    const char *toName = to.isEmpty() ? nullptr : to.constData();
    m_c.sendFileStart(toName, name.toUtf8().constData(), uint32_t(size));
    // True says only that the controller still exists: a cancelled or stopped transfer returns it
    // too. An empty file skips the loop, and its announcement alone completes it at the receiver.
    if (sendPieces(file, size, toName, dialog))
        dialog.setValue(int(size));
}

bool CMyOstrelFiles::sendPieces(QFile &file, qint64 size, const char *addressee, QProgressDialog &dialog)
{
    const int chunk = fileChunkBytes(totalBitRate.load());
    QByteArray buffer(kFileReadBuffer, '\0');
    // Running events can close the client and delete the controller, so this guard is checked
    // after both places that run them, before m_c is touched again.
    QPointer<CMyOstrel> self(&m_c);
    qint64 sent = 0;
    while (sent < size) {
        dialog.setValue(int(sent));
        QCoreApplication::processEvents();
        if (!self || m_c.m_isClosing)
            return false;
        if (dialog.wasCanceled()) {
            m_c.sendFileStop(addressee);
            break;
        }
        if (!m_c.hasParticipants())
            break;
        // Exactly the announced length: a file that grew is cut, one that
        // shrank under us is stopped, so the receiver removes it.
        const qint64 want = qMin<qint64>(chunk, size - sent);
        const qint64 got = file.read(buffer.data(), want);
        if (got <= 0) {
            m_c.sendFileStop(addressee);
            break;
        }
        // A chunk of 4166 bytes goes out as four pieces of 960 and one of 326.
        for (qint64 done = 0; done < got; done += kFilePiece)
            m_c.sendFileData(addressee, buffer.constData() + done, int(qMin<qint64>(kFilePiece, got - done)));
        sent += got;
        CMyOstrel::waitWithEvents(40, nullptr);
        if (!self)
            return false;
    }
    return true;
}

QString CMyOstrelFiles::receivedFilesFolder()
{
    // Needs documentsFolder to be filled, as openFolder does first; with it empty the path would
    // start at the root.
    return documentsFolder + QLatin1Char('/') + receivedFolderName + QLatin1Char('/');
}

QString CMyOstrelFiles::receivedFileName(const QString &announced)
{
    // Both separators are cut on every platform, since the sender may run another one:
    // "..\docs\a.txt" becomes "a.txt", and a name ending in a separator becomes empty and is
    // refused.
    const int cut = qMax(announced.lastIndexOf(QLatin1Char('/')), announced.lastIndexOf(QLatin1Char('\\')));
    const QString name = announced.mid(cut + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QString();
    return name;
}

void CMyOstrelFiles::showReceiveProgress(const QString &label, int maximum)
{
    m_label->setText(label);
    m_dialog->setMaximum(maximum);
    m_dialog->setMinimumDuration(0);
    m_openButton->setEnabled(false);
    m_dialog->setValue(0);
    m_dialog->show();
    m_dialog->raise();
}

void CMyOstrelFiles::refuseReceive(const QString &path)
{
    // With the sender back at 0, fileData and fileStop ignore whatever the peer still sends. The
    // maximum of 1 below keeps the bar empty, where 0 would show a busy indicator.
    delete m_receiveFile;
    m_receiveFile = nullptr;
    m_receiveFileSender = 0;
    m_receiveFilePath.clear();
    showReceiveProgress(tr("could not write to:\n") + path + tr("\n\nYou can close this dialog now."), 1);
}

void CMyOstrelFiles::endReceive(bool removePartial)
{
    // Nothing to end when idle, so a second call does no harm and leaves the window of a finished
    // transfer open.
    if (m_receiveFileSender == 0 && !m_receiveFile)
        return;
    m_receiveFileSender = 0;
    if (m_receiveFile) {
        m_receiveFile->close();
        if (removePartial)
            m_receiveFile->remove();
        delete m_receiveFile;
        m_receiveFile = nullptr;
    }
    m_receiveFilePath.clear();
    if (removePartial)
        m_dialog->cancel();
}

void CMyOstrelFiles::senderLeft(int num)
{
    if (num > 0 && num == m_receiveFileSender)
        endReceive(true);
}

void CMyOstrelFiles::fileStart(int num, const QString &filename, int file_length)
{
    // One transfer at a time.
    if (m_receiveFileSender != 0 || num < 1)
        return;
    if (documentsFolder.isEmpty())
        documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString folder = documentsFolder + QLatin1Char('/') + receivedFolderName;
    QDir().mkpath(folder);
    const QString name = receivedFileName(filename);
    const QString path = folder + QLatin1Char('/') + name;
    if (name.isEmpty() || file_length < 0) {
        qWarning().noquote() << "file transfer: refused the name" << filename.left(200) << "or length" << file_length;
        refuseReceive(path);
        return;
    }
    // An existing regular file is replaced; nothing is written through a
    // link or into anything else that has the name.
    const QFileInfo target(path);
    if (target.isSymLink() || (target.exists() && !target.isFile()) || QFileInfo(folder).isSymLink()) {
        qWarning().noquote() << "file transfer: not writing through" << path;
        refuseReceive(path);
        return;
    }
    delete m_receiveFile;
    m_receiveFile = new QFile(path);
    if (!m_receiveFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        refuseReceive(path);
        return;
    }
    // The sender is set only after the open succeeded, so each refusal above leaves the receiver
    // idle and ready for the next start.
    m_receiveFileLength = file_length;
    m_receiveFileSender = num;
    m_receiveFilePath = path;
    m_receiveFileWritten = 0;
    showReceiveProgress(tr("receive:\t") + filename + tr("\nfrom:\t") +
                            userPart(QString::fromUtf8(participantName(num).c_str())),
                        m_receiveFileLength);
    // No data follows an empty file, so this call finishes it: there is no room, nothing is
    // written, and the end of fileData runs.
    if (m_receiveFileLength == 0)
        fileData(num, QByteArray(), 0);
}

void CMyOstrelFiles::fileData(int num, const QByteArray &buffer, int buffer_length)
{
    if (num == 0 || num != m_receiveFileSender || !m_receiveFile)
        return;
    // Never past the announced length, never past what arrived.
    const qint64 room = qint64(m_receiveFileLength) - m_receiveFileWritten;
    // With 1000 bytes announced and 960 written, a further piece of 960 adds only 40. A negative
    // buffer_length gives a negative n and writes nothing.
    const qint64 n = qMin<qint64>(qMin<qint64>(buffer_length, buffer.size()), room);
    if (n > 0) {
        if (m_receiveFile->write(buffer.constData(), n) != n) {
            // Copied first, because endReceive clears the member. It also hides the window, which
            // refuseReceive then shows again with the reason.
            const QString path = m_receiveFilePath;
            endReceive(true);
            refuseReceive(path);
            return;
        }
        m_receiveFile->flush();
        m_receiveFileWritten += n;
    }
    m_dialog->setValue(int(m_receiveFileWritten));
    if (m_receiveFileWritten < m_receiveFileLength)
        return;
    m_receiveFileSender = 0;
    m_receiveFile->close();
    delete m_receiveFile;
    m_receiveFile = nullptr;
    m_receiveFilePath.clear();
    m_openButton->setEnabled(true);
    m_dialog->setValue(m_receiveFileLength);
    m_dialog->show();
    m_dialog->raise();
}

void CMyOstrelFiles::fileStop(int num)
{
    if (num == 0 || num != m_receiveFileSender)
        return;
    endReceive(true);
}

void CMyOstrelFiles::openFolder()
{
    // The user may open the folder before a file has arrived, when fileStart has not looked it up
    // yet.
    if (documentsFolder.isEmpty())
        documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    desktopServices().openUrl(QUrl::fromLocalFile(receivedFilesFolder()));
}
