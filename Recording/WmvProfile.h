// Recording profiles: which codecs and rates the recorder's file gets. A
// profile is an XML file of ours stored as UTF-16 text beside the program
// ("dco/wmenc.prx" for conferences, "dco/wmenc_self.prx" for a single user):
//
//   <profile name="...">
//     <stream type="audio" number="1" connection="Audio" codec="0x161"
//             bitrate="32000" samplerate="16000" channels="1"/>
//     <stream type="video" number="2" connection="Video" codec="WMV2"
//             bitrate="800000" width="1126" height="748" keyinterval="50"/>
//   </profile>
//
// The values "1126" and "748" (with their quotes) stand for the recording
// width and height wherever they occur; loading puts the real size there.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

// Results in the manner of the writer's status codes: 0 success, negative a
// failure (printed as hr=0x%08x).
using WmvResult = int32_t;
constexpr WmvResult WMV_OK = 0;
constexpr WmvResult WMV_E_INVALID_NAME = int32_t(0xC00D0063); // not a disk file
constexpr WmvResult WMV_E_FILE_NOT_FOUND = int32_t(0x80070002); // missing or unreadable
constexpr WmvResult WMV_E_INVALID_PROFILE = int32_t(0xC00D0BC6); // not a profile we can read
constexpr WmvResult WMV_E_VIDEO_CODEC_NOT_INSTALLED = int32_t(0xC00D0BC0);
constexpr WmvResult WMV_E_AUDIO_CODEC_NOT_INSTALLED = int32_t(0xC00D0BBF);
constexpr WmvResult WMV_E_INVALID_OUTPUT_FORMAT = int32_t(0xC00D0BBD);
constexpr WmvResult WMV_E_VIDEO_CODEC_ERROR = int32_t(0xC00D0BC3);
constexpr WmvResult WMV_E_AUDIO_CODEC_ERROR = int32_t(0xC00D0BC2);
constexpr WmvResult WMV_E_WRITE_FAILED = int32_t(0x8007001D);
constexpr WmvResult WMV_E_OUT_OF_MEMORY = int32_t(0x8007000E);

enum class WmvStreamType { Audio, Video };

struct WmvStreamConfig {
    WmvStreamType type = WmvStreamType::Audio;
    int number = 0;
    QString connection;
    // Audio: the format tag as written ("0x161" Windows Media Audio 2,
    // "0x160" version 1); video: the four-character code ("WMV2", "WMV1").
    QString codec;
    int64_t bitrate = 0; // bit/s
    int sampleRate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
    int keyInterval = 0; // pictures between key pictures; 0 the codec's own
};

struct WmvProfile {
    QString name;
    std::vector<WmvStreamConfig> streams;
    void removeStreamByNumber(int number);
};

// The profile text with every "1126" between double quotes replaced by the
// width and every "748" between double quotes by the height, both in decimal
// between double quotes.
QString substituteRecordingSize(const QString &text, int width, int height);

// Reads the profile at path (a regular file, UTF-16 with or without a byte
// order mark), substitutes the recording size and parses it.
WmvResult loadWmvProfile(const QString &path, int recordWidth, int recordHeight, WmvProfile &profile);
// The same on text already read (the parse step alone).
WmvResult parseWmvProfile(const QString &text, WmvProfile &profile);
