// The codec first: see ShareStream.h.
#include "trov.h"

#include "ShareStream.h"

#include "EngineServices.h"
#include "MessageFormat.h"
#include "FrameSemaphores.h"
#include "ParticipantTable.h"
#include "ShareTile.h"
#include "VideoSink.h"
#include "screengrab.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

// The share tile's caption: whose share it shows.
void nameShareTile(const std::string &sharer)
{
    shareTileSetName(QCoreApplication::translate("AppShare", "Application Sharing Data from ") +
                     QString::fromStdString(sharer));
}

constexpr size_t kMessageBytes = 100000;
constexpr size_t kEncoderOutputBytes = 1000000;
constexpr int kShareChannel = 3;
constexpr uint8_t kMsgAppShareData = 10;
constexpr int kSliceBytes = 960;
constexpr int kQpNormal = 34;
constexpr int kQpKey = 45;
// At or below this rate a picture larger than the budget is spread over
// several audio frames.
constexpr float kPacedRateKbps = 1280.0f;

// The sending side: one message buffer and one encoder output buffer for the
// process, used by one sender at a time.
struct Sender {
    QMutex mutex;
    std::vector<uint8_t> message = std::vector<uint8_t>(kMessageBytes);
    std::vector<uint8_t> output = std::vector<uint8_t>(kEncoderOutputBytes);
    AppShareTransport transport;
    std::mutex transportMutex;
    std::string ownName;
};

Sender &sender()
{
    // Never destroyed: a capture thread may still be encoding into these
    // buffers while the process's exit handlers run, whichever order the
    // statics were made in; the block stays reachable, so it is no leak.
    static Sender *s = new Sender;
    return *s;
}

void transmit(const uint8_t *message, size_t length, bool wait)
{
    AppShareTransport t;
    {
        Sender &s = sender();
        // The transport is set once at engine start; copying it keeps a
        // concurrent replacement from tearing it.
        std::lock_guard<std::mutex> lock(s.transportMutex);
        t = s.transport;
    }
    if (t)
        t(message, length, kShareChannel, wait);
}

float currentBitrate() { return totalBitRate.load(); }

// A piece cut by the budget waits for the next audio frame, or 40 ms; a
// missing or stopped sound engine gives no tick and no wait.
void waitForAudioFrame()
{
    FrameSemaphore clock = audioFrameSemaphore();
    if (clock)
        clock->wait(40);
}

// The built-in arrow, drawn when the real cursor cannot be read or sent.
QImage builtInArrow()
{
    static const char *const rows[] = {
        "X",         "XX",        "X.X",        "X..X",        "X...X",        "X....X",   "X.....X",
        "X......X",  "X.......X", "X........X", "X.........X", "X......XXXXX", "X...X..X", "X..XX..X",
        "X.X  X..X", "XX   X..X", "X     X..X", "      X..X",  "       XX",
    };
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(0);
    for (int y = 0; y < int(sizeof rows / sizeof rows[0]); ++y)
        for (int x = 0; rows[y][x]; ++x) {
            if (rows[y][x] == 'X')
                image.setPixel(x, y, 0xFF000000u);
            else if (rows[y][x] == '.')
                image.setPixel(x, y, 0xFFFFFFFFu);
        }
    return image;
}

std::vector<uint8_t> payloadOf(const QImage &image, int hotX, int hotY)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    std::vector<uint8_t> out;
    out.push_back(uint8_t(hotX < 0 ? 0 : hotX > 31 ? 31 : hotX));
    out.push_back(uint8_t(hotY < 0 ? 0 : hotY > 31 ? 31 : hotY));
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

// ---- receiving ----

struct Collection {
    std::vector<uint8_t> data;
};

struct Receiver {
    std::mutex mutex;
    bool prepared = false;
    TrovHandle decoder = nullptr;
    std::map<std::pair<int, int>, Collection> collections; // (sender, slot)
    int lastWidth = 0, lastHeight = 0;
    int originX = 0, originY = 0;
    std::vector<uint8_t> cursorPayload;
    std::set<uint32_t> announcers; // participant ids that announced a share
};

Receiver &receiver()
{
    static Receiver r;
    return r;
}

void showRemoteCursor(const uint8_t *payload, size_t length)
{
    // A shape the sender could make: a PNG of at most 64 x 64 behind the
    // hot spot. Anything else keeps the cursor shown now.
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (length < 2 + sizeof kPngSignature || length > 40000 ||
        std::memcmp(payload + 2, kPngSignature, sizeof kPngSignature) != 0) {
        std::fprintf(stdout, "showRemoteCursor: cursor shape of %zu bytes refused\n", length);
        return;
    }
    QByteArray bytes(reinterpret_cast<const char *>(payload + 2), int(length - 2));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > 64 || size.height() > 64) {
        std::fprintf(stdout, "showRemoteCursor: cursor shape larger than 64 x 64 refused\n");
        return;
    }
    QImage image = reader.read();
    if (image.isNull())
        return;
    shareTileSetCursor(image.convertToFormat(QImage::Format_ARGB32), payload[0], payload[1]);
}

// Kinds 0 to 2 change nothing here; 3 ends the share on the tile (-1).
int handleShareControl(Receiver &r, int value, int kindOrY)
{
    if (value == kShareControlValue) {
        switch (kindOrY) {
        case SHARE_STOPPED: shareTileSetHasVideo(false); return -1;
        case SHARE_CURSOR: showRemoteCursor(r.cursorPayload.data(), r.cursorPayload.size()); return 1;
        default: return 1;
        }
    }
    r.originX = value;
    r.originY = kindOrY;
    return 0;
}

} // namespace

uint32_t shareControlWord(int value, int kindOrY, int slot)
{
    return (uint32_t(value) & 0xFFF) << 20 | (uint32_t(kindOrY) & 0xFFF) << 8 | (uint32_t(slot) & 0x3F) << 2;
}

void setAppShareTransport(AppShareTransport transport)
{
    Sender &s = sender();
    QMutexLocker lock(&s.mutex);
    s.transport = std::move(transport);
}

void setAppShareOwnName(const char *name)
{
    Sender &s = sender();
    QMutexLocker lock(&s.mutex);
    s.ownName = name ? name : "";
}

TrovHandle createShareEncoder(int width, int height)
{
    TrovEncoderParams params;
    std::memset(&params, 0, sizeof params);
    params.entropyMode = 1;
    // Every I picture an IDR with its parameter sets, one reference, a plain
    // 16 x 16 search: screen content needs exact edges more than motion.
    return trovEncoderCreate(width, height, 1, 1, 1, 64, 0, 0, 0, &params, 0, 1, 1, 0, 1, nullptr, -1, 20, 1);
}

int sendAppShareFragments(const uint8_t *output, const int *nalSizes, uint32_t controlWord, int mode)
{
    Sender &s = sender();
    const float rate = currentBitrate();
    // A fiftieth of a second at the current rate; at least a byte, so a rate
    // near zero still moves the stream on.
    int budget = int(double(rate) * 1000.0 * 0.125 / 50.0);
    if (budget < 1)
        budget = 1;
    const uint8_t *unit = output;
    for (const int *size = nalSizes; size && *size > 0; unit += *size, ++size) {
        int offset = 0;
        while (offset < *size) {
            int piece = *size - offset;
            bool cutByBudget = false;
            if (piece > budget) {
                piece = budget;
                cutByBudget = true;
            }
            bool cutBySlice = false;
            if (piece > kMaxShareFragment) {
                piece = kMaxShareFragment;
                cutBySlice = true;
            }
            uint32_t word = controlWord & ~3u;
            if (!cutByBudget && !cutBySlice) {
                word |= 2u;
                if (mode == SHARE_MODE_NEW_SIZE) {
                    word |= 1u;
                    mode = SHARE_MODE_KEY;
                }
            }
            uint8_t *m = s.message.data();
            std::memset(m, 0, 4);
            m[0] = kMsgAppShareData;
            writeLe32(m + 4, word);
            writeLe32(m + 8, uint32_t(piece));
            std::memcpy(m + 12, unit + offset, size_t(piece));
            transmit(m, size_t(12 + piece), true);
            offset += piece;
            if (cutByBudget && rate <= kPacedRateKbps)
                waitForAudioFrame();
        }
    }
    return budget;
}

int sendAppShareFrame(TrovHandle encoder, int width, int height, const uint8_t *data, int mode, int x, int y, int slot)
{
    if (!data)
        return 1;
    Sender &s = sender();
    QMutexLocker lock(&s.mutex);
    const uint32_t word = shareControlWord(x, y, slot);
    if (x == kShareControlValue) {
        const size_t length = size_t(width) * size_t(height);
        if (width <= 0 || height <= 0 || length > kMessageBytes - 12)
            return 1;
        uint8_t *m = s.message.data();
        std::memset(m, 0, 4);
        m[0] = kMsgAppShareData;
        writeLe32(m + 4, word);
        writeLe32(m + 8, uint32_t(length));
        std::memcpy(m + 12, data, length);
        transmit(m, 12 + length, false);
        return 1;
    }
    if (!encoder)
        return 1;
    const bool key = mode == SHARE_MODE_KEY || mode == SHARE_MODE_NEW_SIZE;
    int isIntra = 0, total = 0;
    const int *sizes = nullptr;
    const uint8_t *recon = nullptr;
    const int rc = trovEncoderEncode(encoder, data, key ? kQpKey : kQpNormal, key ? 1 : 0, &isIntra, 2, kSliceBytes, 0,
                                     0, s.output.data(), s.output.size(), &sizes, &total, &recon);
    if (rc < 0 || !sizes)
        return 1;
    sendAppShareFragments(s.output.data(), sizes, word, key ? mode : SHARE_MODE_NORMAL);
    // The local preview shows what the viewers decode: the reconstruction.
    if (recon && hasAppShareVideoItem()) {
        if (key && !shareTileHasVideo()) {
            shareTileSetHasVideo(true);
            nameShareTile(s.ownName);
        }
        if (shareTileHasVideo())
            pushToAppShareVideoItem(recon, width, height, false);
    }
    return 1;
}

std::vector<uint8_t> cursorToImage(const CursorShape *shape)
{
    if (shape && shape->width > 0 && shape->height > 0 && shape->width <= 32 && shape->height <= 32 &&
        shape->pixels.size() >= size_t(shape->width) * size_t(shape->height)) {
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(0);
        for (int y = 0; y < shape->height; ++y)
            for (int x = 0; x < shape->width; ++x)
                image.setPixel(x, y, shape->pixels[size_t(y) * size_t(shape->width) + size_t(x)]);
        std::vector<uint8_t> payload = payloadOf(image, shape->hotX, shape->hotY);
        if (payload.size() <= kMaxCursorPayload)
            return payload;
    }
    return payloadOf(builtInArrow(), 0, 0);
}

void sendCursorShape(const CursorShape *shape, int slot)
{
    const std::vector<uint8_t> payload = cursorToImage(shape);
    sendAppShareFrame(nullptr, int(payload.size()), 1, payload.data(), 0, kShareControlValue, SHARE_CURSOR, slot);
}

void noteShareAnnouncement(int slot, bool sharing)
{
    const uint32_t id = slot >= 1 ? participantId(slot) : 0;
    if (!id)
        return;
    // The viewers' tile names the sharer, as the sharer's own preview does.
    if (sharing && hasAppShareVideoItem())
        nameShareTile(participantName(slot));
    Receiver &r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (sharing)
        r.announcers.insert(id);
    else
        r.announcers.erase(id);
}

void forgetShareAnnouncements()
{
    Receiver &r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.announcers.clear();
}

void lastShareOrigin(int &x, int &y)
{
    Receiver &r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    x = r.originX;
    y = r.originY;
}

void prepareShareReceiver()
{
    Receiver &r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.prepared)
        return;
    r.prepared = true;
    r.collections.clear();
    r.originX = r.originY = 0;
    const std::vector<uint8_t> arrow = cursorToImage(nullptr);
    r.cursorPayload = arrow;
    showRemoteCursor(arrow.data(), arrow.size());
    r.decoder = trovDecoderCreate(1);
}

int receiveShareMessage(int from, const uint8_t *message, int length)
{
    if (!message || length < 12)
        return -1;
    Receiver &r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (from < 1) {
        // Over the relay the sender is not named: the packet can only be
        // attributed while one member alone announced a share.
        int members = 0, only = -1;
        for (uint32_t id : r.announcers) {
            const int slot = findParticipantById(id);
            if (slot >= 1) {
                ++members;
                only = slot;
            }
        }
        if (members != 1)
            return 0;
        from = only;
    }
    const uint32_t word = readLe32(message + 4);
    const uint32_t declared = readLe32(message + 8);
    const int value = int(word >> 20);
    const int kindOrY = int((word >> 8) & 0xFFF);
    const int slot = int((word >> 2) & 0x3F);
    const uint32_t arrived = uint32_t(length - 12);
    if (value == kShareControlValue) {
        if (declared != arrived) {
            std::fprintf(stderr,
                         "ERROR! AppShare\\Rgb2bmp: 216 The received application-sharing packet does not match the "
                         "length given in the packet. (%u!=%u)\n",
                         declared, arrived);
            return -1;
        }
        r.cursorPayload.assign(message + 12, message + length);
        if (handleShareControl(r, value, kindOrY) == -1) {
            r.originX = r.originY = 0;
            shareTileSetCursorPos(0, 0);
            shareTileSetHasVideo(false);
        }
        return 0;
    }
    Collection &c = r.collections[{from, slot}];
    // A piece that does not say its own length, or a unit that would not fit
    // the reassembly buffer, spoils the unit being collected.
    if (declared != arrived || c.data.size() + declared > kShareReassemblyBytes) {
        std::fprintf(stdout, "receiveAppSharePacket: share unit of slot %d dropped (length %u of %u)\n", slot, declared,
                     arrived);
        r.collections.erase({from, slot});
        return 0;
    }
    c.data.insert(c.data.end(), message + 12, message + 12 + declared);
    if (!(word & 2u))
        return 0;
    std::vector<uint8_t> unit;
    unit.swap(c.data);
    r.collections.erase({from, slot});
    if (!r.decoder)
        return 0;
    const uint8_t *picture = nullptr;
    int w = 0, h = 0, format = 0, sliceType = 0;
    const int status =
        trovDecoderDecode(r.decoder, unit.data(), int(unit.size()), &picture, &w, &h, &format, &sliceType);
    if ((status == TROV_DECODE_PICTURE || (status >= 2 && status <= 7)) && w > 0 && h > 0 && picture) {
        r.lastWidth = w;
        r.lastHeight = h;
        handleShareControl(r, value, kindOrY);
        if (pushToAppShareVideoItem(picture, w, h, false) && !shareTileHasVideo())
            shareTileSetHasVideo(true);
    }
    return 0;
}
