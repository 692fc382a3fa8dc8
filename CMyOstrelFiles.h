// The controller's file transfer: sending a file to one member or to all
// with a progress window, and receiving one file at a time into the
// received-files folder, refusing names and paths it must not write.
#pragma once

#include <QString>
#include <QUrl>

class CMyOstrel;
class QByteArray;
class QFile;
class QLabel;
class QProgressDialog;
class QPushButton;

class CMyOstrelFiles {
public:
    explicit CMyOstrelFiles(CMyOstrel &controller);
    ~CMyOstrelFiles();

    static QString receivedFilesFolder();
    static QString receivedFileName(const QString &announced);
    static int fileChunkBytes(float kbps);

    void sendFile(const QString &addressee, const QUrl &fileUrl);
    void fileStart(int num, const QString &fileName, int fileLength);
    void fileData(int num, const QByteArray &buffer, int length);
    void fileStop(int num);
    void openFolder();
    // The incoming transfer ends; a partial file is removed when asked.
    void endReceive(bool removePartial);
    // A sender that leaves never completes its file.
    void senderLeft(int num);

private:
    static QString tr(const char *text);
    // A start that cannot be written: the window says where, the data
    // that follows is dropped.
    void refuseReceive(const QString &path);
    // The receive window shows the file's progress from 0 of maximum.
    void showReceiveProgress(const QString &label, int maximum);
    // Sends the announced length in pieces while the window runs; false when
    // the controller went away meanwhile.
    bool sendPieces(QFile &file, qint64 size, const char *addressee, QProgressDialog &dialog);

    CMyOstrel &m_c;
    QFile *m_receiveFile = nullptr;
    int m_receiveFileSender = 0;
    int m_receiveFileLength = 0;
    // The announced name and path of the incoming file.
    QString m_receiveFilePath;
    // Bytes of the incoming file written so far.
    qint64 m_receiveFileWritten = 0;
    QProgressDialog *m_dialog = nullptr;
    QPushButton *m_openButton = nullptr;
    QLabel *m_label = nullptr;
};
