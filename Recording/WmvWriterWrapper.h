// The recorder's file writer: 16 kHz mono 16-bit sound and I420 pictures of
// the recording size in, an ASF file ("all-in-one.wmv") out, with the codecs
// and rates a recording profile names (WmvProfile.h). Encoding and muxing
// are FFmpeg's (libavcodec's wmv2/wmv1 and wmav2/wmav1, libavformat's ASF
// muxer).
//
// Time: sound is stamped by its sample count (40 ms per 640 samples); a
// picture takes the time of the sound block that follows it, which is the
// recorder's tick (tick x 40 ms). Pictures therefore stay in step with the
// sound when the recorder skipped some, and two pictures on one tick keep
// only the first.
#pragma once

#include "WmvProfile.h"

#include <QMutex>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class WmvFileWriter;

class WmvWriterWrapper {
public:
    // Loads application directory + profileName (e.g. "/dco/wmenc.prx") with
    // the recording size put in, and opens fileName. recordWidth or
    // recordHeight below 1 writes sound only. A profile that cannot be
    // loaded shows "Could not load wmenc profile" and leaves the writer
    // closed; other failures print their text. A closed writer drops every
    // sample.
    WmvWriterWrapper(const QString &fileName, const QString &profileName, int recordWidth, int recordHeight);
    ~WmvWriterWrapper();
    WmvWriterWrapper(const WmvWriterWrapper &) = delete;
    WmvWriterWrapper &operator=(const WmvWriterWrapper &) = delete;

    // One I420 picture of the recording size (length width x height x 3/2).
    void writeVideoSample(const uint8_t *data, int length);
    // length bytes of 16-bit PCM (length / 2 samples).
    void writeAudioSample(const uint8_t *data, int length);
    // Flushes the encoders and finishes the file; later samples are dropped.
    // Safe to call more than once; the destructor calls it.
    void endWriting();

    bool audioOk() const;
    bool videoOk() const;
    // The time of the next sound sample in 100 ns units (0, 400,000, ...).
    int64_t audioTime() const;

private:
    void failed();

    mutable QMutex m_lock;
    bool m_audioOk = false;
    bool m_videoOk = false;
    WmvProfile m_profile;
    std::unique_ptr<WmvFileWriter> m_fileWriter;
    std::vector<int16_t> m_samples;
};
