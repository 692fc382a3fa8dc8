// How fast a file goes out at a call rate of 2000 kbit/s through the
// controller's sending loop (what the send button runs: a pass of a
// thirtieth of a second's worth of the call rate, then 40 ms for the
// call's own media), against what that pacing aims at: no more than five
// sixths of the call's rate, so that a transfer leaves the call its sound
// and pictures. The engine has one member and no link, so what is timed is
// the loop's pace and not the network. Prints the rate and its ratio to
// the aim (at most 1.00 wanted; far below means the loop waits too long).
//
//   bench_file_transfer [--bytes N] [--kbps R]
#include "CMyOstrel.h"
#include "Costrel.h"
#include "ParticipantTable.h"
#include "xml.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kOwn[] = "Ann/ann@example.org";
const char kMember[] = "Bob/bob@example.org";

int usage(const char *why)
{
    std::fprintf(stderr, "bench_file_transfer: %s\nusage: bench_file_transfer [--bytes N] [--kbps R]\n", why);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    long long bytes = 1024 * 1024;
    double kbps = 2000;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--bytes") == 0 && hasValue)
            bytes = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--kbps") == 0 && hasValue)
            kbps = std::atof(argv[++i]);
        else
            return usage("unknown argument or missing value");
    }
    if (bytes <= 0 || bytes > 64LL * 1024 * 1024)
        return usage("--bytes must be 1 .. 67108864");
    if (!(kbps >= 8 && kbps <= 100000))
        return usage("--kbps must be 8 .. 100000");

    QTemporaryDir home;
    if (!home.isValid())
        return usage("cannot make a temporary home folder");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const QString path = home.filePath(QStringLiteral("payload.bin"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return usage("cannot write the payload file");
        QByteArray block(64 * 1024, '\x5a');
        for (long long done = 0; done < bytes; done += block.size())
            f.write(block.constData(), qMin<long long>(block.size(), bytes - done));
    }

    moderatorLevel = 3;
    auto *controller = new CMyOstrel(kOwn, nullptr);
    myOstrel = controller;
    resetParticipants(kOwn);
    addParticipant(kMember);
    totalBitRate.store(float(kbps));

    QElapsedTimer timer;
    timer.start();
    controller->slot_send_file(QString::fromLatin1(kMember), QUrl::fromLocalFile(path));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;

    const double rate = double(bytes) * 8.0 / 1000.0 / seconds;
    const double aim = kbps * 5.0 / 6.0;
    std::printf("file transfer: %lld bytes in %.2f s at a call rate of %.0f kbit/s\n", bytes, seconds, kbps);
    std::printf("  rate %.0f kbit/s, aim at most %.0f kbit/s (five sixths of the call rate): %.2f of the aim\n", rate,
                aim, rate / aim);
    std::fflush(stdout);

    resetParticipants(kOwn);
    delete controller;
    myOstrel = nullptr;
    return 0;
}
