// Where pictures leave the media pipeline: the video tiles. Producers on any
// thread (decoder sessions, the encoder's local preview, application
// sharing, the controller's blank frames) push I420 pictures by tile index;
// the user interface's tile items register themselves here. A push holds
// the registry for reading, so a tile cannot be unregistered (and
// destroyed) while a picture is being copied into it.
#pragma once

#include <cstdint>

class VideoSink {
public:
    virtual ~VideoSink() = default;
    // Copies one I420 picture of width x height (planes packed, luma then
    // the two quarter-size chroma planes). noKeep false: the tile also
    // keeps it as its last picture.
    virtual void pushYuvData(const uint8_t *picture, int width, int height, bool noKeep) = 0;
};

// Entry 0 the own camera, entry i + 1 video window i (0-15); entry 17 is
// never given a stream.
constexpr int kVideoItemCount = 18;

// Pushes into tile `index`; false when no tile is registered there.
bool pushToVideoItem(int index, const uint8_t *picture, int width, int height, bool noKeep);
// Pushes into the share tile; false when there is none.
bool pushToAppShareVideoItem(const uint8_t *picture, int width, int height, bool noKeep);
bool hasVideoItem(int index);
bool hasAppShareVideoItem();

// Registration, by the tiles themselves (any thread). Registering a sink
// at an index replaces the one there; unregistering removes the sink from
// every place it holds and returns once no push into it is running.
void registerVideoItem(int index, VideoSink *sink);
void registerAppShareVideoItem(VideoSink *sink);
void unregisterVideoSink(VideoSink *sink);

// The registered sinks, for the owner of the tiles on the GUI thread
// (null where none); not for producers, who push by index.
VideoSink *videoItemAt(int index);
VideoSink *appShareVideoItemSink();
