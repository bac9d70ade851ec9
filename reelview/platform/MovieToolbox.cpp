#include "MovieToolbox.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "GrafPort.h"

namespace {

struct MoviesErrorState {
    OSErr status = kStatusOK;
    int osErrno = 0;
    char text[512] = "";
} moviesError;

void ClearMoviesError()
{
    moviesError.status = kStatusOK;
    moviesError.osErrno = 0;
    moviesError.text[0] = '\0';
}

__attribute__((format(printf, 3, 4))) OSErr SetMoviesError(OSErr status, int osErrno, const char* format, ...)
{
    moviesError.status = status;
    moviesError.osErrno = osErrno;
    va_list args;
    va_start(args, format);
    vsnprintf(moviesError.text, sizeof moviesError.text, format, args);
    va_end(args);
    return status;
}

std::string AvErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(code, text, sizeof text);
    return text;
}

struct PacketEntry {
    int64_t timeStamp;
    int64_t duration;
    bool key;
};

}  // namespace

struct MovieRecord {
    std::string path;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;  // scratch for the decoder's output
    AVFrame* held = nullptr;     // the frame of index heldIndex, ready to draw
    SwsContext* scaler = nullptr;
    std::vector<unsigned char> scratch;  // for drawing a frame only partly inside a port
    int streamIndex = -1;
    AVRational timeBase{0, 1};

    // The frames in presentation order: distinct time stamps, ascending.
    std::vector<int64_t> frameStamps;
    std::vector<TimeValue> frameTimes;
    std::vector<char> keyFrame;
    int64_t rewindStamp = 0;  // the earliest decoding time stamp
    TimeValue duration = 0;
    int width = 0;
    int height = 0;

    CGrafPtr port = nullptr;
    TimeValue time = 0;
    bool updatePending = false;

    int heldIndex = -1;
    // The decoder's next output is frame nextIndex or one before it.
    int nextIndex = 0;
    bool inputDone = false;  // the end of the stream has been sent to the decoder

    MovieRecord() = default;
    MovieRecord(const MovieRecord&) = delete;
    MovieRecord& operator=(const MovieRecord&) = delete;
    ~MovieRecord()
    {
        sws_freeContext(scaler);
        av_frame_free(&held);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    int FrameCount() const { return int(frameStamps.size()); }
};

namespace {

OSErr OpenDemuxer(MovieRecord* m)
{
    avformat_close_input(&m->format);
    int result = avformat_open_input(&m->format, m->path.c_str(), nullptr, nullptr);
    if (result < 0) {
        if (result == AVERROR_INVALIDDATA)
            return SetMoviesError(kMovieNotAMovie, 0, "not a movie file (%s)", AvErrorText(result).c_str());
        int osErrno = AVUNERROR(result) > 0 && AVUNERROR(result) < 4096 ? AVUNERROR(result) : 0;
        return SetMoviesError(kMovieNotReadable, osErrno, "cannot be opened (%s)", AvErrorText(result).c_str());
    }
    result = avformat_find_stream_info(m->format, nullptr);
    if (result < 0)
        return SetMoviesError(kMovieNotAMovie, 0, "not a readable movie (%s)", AvErrorText(result).c_str());
    return kStatusOK;
}

OSErr FindVideoStream(MovieRecord* m)
{
    int index = av_find_best_stream(m->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return SetMoviesError(kMovieNoVideoTrack, 0, "has no video stream");
    m->streamIndex = index;
    AVStream* stream = m->format->streams[index];
    m->timeBase = stream->time_base;
    if (m->timeBase.num <= 0 || m->timeBase.den <= 0)
        return SetMoviesError(kMovieNoTimestamps, 0, "video stream has no time base");
    m->width = stream->codecpar->width;
    m->height = stream->codecpar->height;
    if (m->width <= 0 || m->height <= 0)
        return SetMoviesError(kMovieNotAMovie, 0, "video stream has no frame size");
    if (m->width > INT16_MAX || m->height > INT16_MAX)
        return SetMoviesError(kStatusBadParameter, 0, "frames of %dx%d do not fit 16-bit coordinates", m->width,
                              m->height);
    return kStatusOK;
}

void IgnoreOtherStreams(MovieRecord* m)
{
    for (unsigned i = 0; i < m->format->nb_streams; i++)
        if (int(i) != m->streamIndex)
            m->format->streams[i]->discard = AVDISCARD_ALL;
}

// Reads every packet of the video stream. A read error ends the index where
// it happens, so a truncated file keeps the frames before the damage.
OSErr ReadPacketEntries(MovieRecord* m, std::vector<PacketEntry>& entries)
{
    AVPacket* packet = m->packet;
    bool missingStamps = false;
    bool haveRewindStamp = false;
    while (av_read_frame(m->format, packet) >= 0) {
        if (packet->stream_index == m->streamIndex && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (stamp == AV_NOPTS_VALUE) {
                missingStamps = true;
            } else {
                entries.push_back({stamp, packet->duration, (packet->flags & AV_PKT_FLAG_KEY) != 0});
                int64_t decodeStamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : stamp;
                if (!haveRewindStamp || decodeStamp < m->rewindStamp)
                    m->rewindStamp = decodeStamp;
                haveRewindStamp = true;
            }
        }
        av_packet_unref(packet);
    }
    if (missingStamps)
        return SetMoviesError(kMovieNoTimestamps, 0, "video packets carry no time stamps");
    if (entries.empty())
        return SetMoviesError(kMovieNoFrames, 0, "has no readable video frames");
    return kStatusOK;
}

// Sorts the entries into presentation order, merges equal stamps, and turns
// stamps into movie times.
OSErr BuildFrameIndex(MovieRecord* m, std::vector<PacketEntry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PacketEntry& a, const PacketEntry& b) { return a.timeStamp < b.timeStamp; });
    for (const PacketEntry& entry : entries) {
        if (!m->frameStamps.empty() && m->frameStamps.back() == entry.timeStamp) {
            m->keyFrame.back() = m->keyFrame.back() || entry.key;
            continue;
        }
        m->frameStamps.push_back(entry.timeStamp);
        m->keyFrame.push_back(entry.key);
    }

    int64_t first = m->frameStamps.front();
    int64_t last = m->frameStamps.back();
    int64_t lastLength = entries.back().duration;
    if (lastLength <= 0)
        lastLength = m->FrameCount() > 1 ? last - m->frameStamps[m->FrameCount() - 2] : 1;
    // Ticks of the stream's base, scaled by its numerator, must fit TimeValue.
    int64_t maxTicks = INT32_MAX / m->timeBase.num;
    if (last - first > maxTicks || lastLength > maxTicks - (last - first))
        return SetMoviesError(kMovieTimeOverflow, 0, "is too long for 32-bit movie times");
    for (int64_t stamp : m->frameStamps)
        m->frameTimes.push_back(TimeValue((stamp - first) * m->timeBase.num));
    m->duration = TimeValue((last - first + lastLength) * m->timeBase.num);
    return kStatusOK;
}

OSErr OpenDecoder(MovieRecord* m)
{
    AVStream* stream = m->format->streams[m->streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr)
        return SetMoviesError(kMovieNoDecoder, 0, "has no decoder for codec %s",
                              avcodec_get_name(stream->codecpar->codec_id));
    m->codec = avcodec_alloc_context3(decoder);
    if (m->codec == nullptr)
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    int result = avcodec_parameters_to_context(m->codec, stream->codecpar);
    if (result >= 0) {
        m->codec->pkt_timebase = stream->time_base;
        // FFmpeg's own decoding threads, one per core, in frames and slices.
        m->codec->thread_count = 0;
        m->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        result = avcodec_open2(m->codec, decoder, nullptr);
    }
    if (result < 0)
        return SetMoviesError(kMovieNoDecoder, 0, "cannot open the %s decoder (%s)", decoder->name,
                              AvErrorText(result).c_str());
    return kStatusOK;
}

// Index of the frame shown at stamp: the last one starting at or before it,
// -1 before the first.
int FrameIndexOfStamp(const MovieRecord* m, int64_t stamp)
{
    auto after = std::upper_bound(m->frameStamps.begin(), m->frameStamps.end(), stamp);
    return int(after - m->frameStamps.begin()) - 1;
}

int FrameIndexOfTime(const MovieRecord* m, TimeValue time)
{
    auto after = std::upper_bound(m->frameTimes.begin(), m->frameTimes.end(), time);
    int index = int(after - m->frameTimes.begin()) - 1;
    return index < 0 ? 0 : index;
}

void ResetDecoder(MovieRecord* m, int nextIndex)
{
    avcodec_flush_buffers(m->codec);
    m->inputDone = false;
    m->nextIndex = nextIndex;
}

OSErr Rewind(MovieRecord* m)
{
    if (av_seek_frame(m->format, m->streamIndex, m->rewindStamp, AVSEEK_FLAG_BACKWARD) < 0) {
        // Some demuxers cannot seek; opening the file again starts it afresh.
        OSErr status = OpenDemuxer(m);
        if (status != kStatusOK)
            return status;
        IgnoreOtherStreams(m);
    }
    ResetDecoder(m, 0);
    return kStatusOK;
}

int LastKeyFrameAtOrBefore(const MovieRecord* m, int index)
{
    while (index > 0 && !m->keyFrame[index])
        index--;
    return index;
}

OSErr SeekToKeyFrame(MovieRecord* m, int keyIndex)
{
    if (keyIndex == 0 || av_seek_frame(m->format, m->streamIndex, m->frameStamps[keyIndex], AVSEEK_FLAG_BACKWARD) < 0)
        return Rewind(m);
    ResetDecoder(m, keyIndex);
    return kStatusOK;
}

// Gets the decoder's next frame into m->decoded: 0, AVERROR_EOF at the end
// of the stream, or another negative code when the data cannot be decoded.
int ReceiveNextFrame(MovieRecord* m)
{
    for (;;) {
        int result = avcodec_receive_frame(m->codec, m->decoded);
        if (result != AVERROR(EAGAIN))
            return result;
        if (av_read_frame(m->format, m->packet) < 0) {
            // The end of the file, or damage treated as the end: drain what is buffered.
            m->inputDone = true;
            result = avcodec_send_packet(m->codec, nullptr);
            if (result < 0)
                return result;
            continue;
        }
        if (m->packet->stream_index != m->streamIndex) {
            av_packet_unref(m->packet);
            continue;
        }
        result = avcodec_send_packet(m->codec, m->packet);
        av_packet_unref(m->packet);
        if (result < 0)
            return result;
    }
}

enum DecodeOutcome { kDecodedTarget, kPassedTarget, kDecodeError };

// Decodes forward until frame target is held. A frame after the target
// means the decoder started too late (or lost the target); it is held all
// the same so that the work is not wasted.
DecodeOutcome DecodeForwardTo(MovieRecord* m, int target, int* errorCode)
{
    for (;;) {
        if (m->inputDone && m->nextIndex >= m->FrameCount()) {
            *errorCode = AVERROR_EOF;
            return kDecodeError;
        }
        int result = ReceiveNextFrame(m);
        if (result < 0) {
            *errorCode = result;
            m->nextIndex = m->FrameCount();  // position unknown: the next draw seeks
            return kDecodeError;
        }
        int64_t stamp = m->decoded->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE)
            stamp = m->decoded->pts;
        int index = stamp == AV_NOPTS_VALUE ? m->nextIndex : FrameIndexOfStamp(m, stamp);
        if (index < 0 || index < target) {
            m->nextIndex = std::max(m->nextIndex, index + 1);
            av_frame_unref(m->decoded);
            continue;
        }
        m->nextIndex = index + 1;
        av_frame_unref(m->held);
        av_frame_move_ref(m->held, m->decoded);
        m->heldIndex = index;
        return index == target ? kDecodedTarget : kPassedTarget;
    }
}

// Gets frame target into m->held, continuing the decoder where it is when
// that is the short way, else seeking to the key frame before the target;
// if the decoder then starts past the target, decodes from the start.
OSErr DecodeFrame(MovieRecord* m, int target)
{
    if (target == m->heldIndex)
        return kStatusOK;
    int keyIndex = LastKeyFrameAtOrBefore(m, target);
    bool canContinue = m->nextIndex <= target && keyIndex <= m->nextIndex;
    OSErr status = canContinue ? OSErr(kStatusOK) : SeekToKeyFrame(m, keyIndex);
    bool fromStart = !canContinue && keyIndex == 0;
    int errorCode = 0;
    while (status == kStatusOK) {
        DecodeOutcome outcome = DecodeForwardTo(m, target, &errorCode);
        if (outcome == kDecodedTarget)
            return kStatusOK;
        if (fromStart)
            break;
        status = Rewind(m);
        fromStart = true;
    }
    if (status != kStatusOK)
        return status;
    TimeValue time = m->frameTimes[target];
    if (errorCode < 0)
        return SetMoviesError(kMovieDecodeFailed, 0, "cannot decode the frame at time %d (%s)", int(time),
                              AvErrorText(errorCode).c_str());
    return SetMoviesError(kMovieDecodeFailed, 0, "the decoder gave no frame for time %d", int(time));
}

// Converts the held frame to 32-bit pixels at rowBytes apart from pixels.
OSErr ConvertHeldFrame(MovieRecord* m, unsigned char* pixels, int rowBytes)
{
    AVFrame* frame = m->held;
    m->scaler = sws_getCachedContext(m->scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                     m->width, m->height, AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr);
    if (m->scaler == nullptr)
        return SetMoviesError(kMovieDecodeFailed, 0, "cannot convert %s frames to 32-bit pixels",
                              av_get_pix_fmt_name(AVPixelFormat(frame->format)));
    uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
    int strides[4] = {rowBytes, 0, 0, 0};
    sws_scale(m->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    return kStatusOK;
}

// Draws the held frame at the movie's box (0, 0, height, width) in port
// coordinates, clipped to the port's bounds.
OSErr DrawHeldFrame(MovieRecord* m, GrafPortRecord* port)
{
    const Rect& bounds = port->pixMap.bounds;
    int left = std::max(0, int(bounds.left));
    int top = std::max(0, int(bounds.top));
    int right = std::min(m->width, int(bounds.right));
    int bottom = std::min(m->height, int(bounds.bottom));
    if (right <= left || bottom <= top)
        return kStatusOK;
    unsigned char* base = static_cast<unsigned char*>(port->pixMap.baseAddr);
    int rowBytes = port->pixMap.rowBytes;
    if (left == 0 && top == 0 && right == m->width && bottom == m->height) {
        unsigned char* origin = base - ptrdiff_t(bounds.top) * rowBytes - ptrdiff_t(bounds.left) * 4;
        return ConvertHeldFrame(m, origin, rowBytes);
    }
    m->scratch.resize(size_t(m->width) * size_t(m->height) * 4);
    OSErr status = ConvertHeldFrame(m, m->scratch.data(), m->width * 4);
    if (status != kStatusOK)
        return status;
    for (int y = top; y < bottom; y++)
        memcpy(base + ptrdiff_t(y - bounds.top) * rowBytes + ptrdiff_t(left - bounds.left) * 4,
               &m->scratch[(size_t(y) * size_t(m->width) + size_t(left)) * 4], size_t(right - left) * 4);
    return kStatusOK;
}

OSErr OpenIndexedMovie(MovieRecord* m)
{
    OSErr status = OpenDemuxer(m);
    if (status == kStatusOK)
        status = FindVideoStream(m);
    if (status != kStatusOK)
        return status;
    IgnoreOtherStreams(m);
    m->packet = av_packet_alloc();
    m->decoded = av_frame_alloc();
    m->held = av_frame_alloc();
    if (m->packet == nullptr || m->decoded == nullptr || m->held == nullptr)
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    std::vector<PacketEntry> entries;
    status = ReadPacketEntries(m, entries);
    if (status == kStatusOK)
        status = BuildFrameIndex(m, entries);
    if (status == kStatusOK)
        status = OpenDecoder(m);
    if (status == kStatusOK)
        status = Rewind(m);
    if (status == kStatusOK)
        status = DecodeFrame(m, 0);
    return status;
}

bool CheckMovie(Movie movie)
{
    ClearMoviesError();
    if (movie == nullptr) {
        SetMoviesError(kStatusBadParameter, 0, "no movie");
        return false;
    }
    return true;
}

}  // namespace

OSErr EnterMovies(void)
{
    ClearMoviesError();
    static bool entered = false;
    if (!entered) {
        // Failures reach the caller as statuses; FFmpeg's own chatter would
        // only repeat them on standard error.
        av_log_set_level(AV_LOG_QUIET);
        entered = true;
    }
    return kStatusOK;
}

OSErr OpenMovieFile(Movie* movie, const char* path)
{
    ClearMoviesError();
    *movie = nullptr;
    if (path == nullptr)
        return SetMoviesError(kMovieNoPathGiven, 0, "no path given");
    struct stat info;
    if (stat(path, &info) != 0) {
        int osErrno = errno;
        return SetMoviesError(osErrno == ENOENT ? kMovieFileNotFound : kMovieNotReadable, osErrno, "%s",
                              strerror(osErrno));
    }
    if (S_ISDIR(info.st_mode))
        return SetMoviesError(kMovieNotReadable, EISDIR, "%s", strerror(EISDIR));

    MovieRecord* m = new (std::nothrow) MovieRecord;
    if (m == nullptr)
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    m->path = path;
    OSErr status = OpenIndexedMovie(m);
    if (status != kStatusOK) {
        delete m;
        return status;
    }
    *movie = m;
    return kStatusOK;
}

void DisposeMovie(Movie movie)
{
    delete movie;
}

OSErr GetMoviesError(void)
{
    return moviesError.status;
}

int GetMoviesErrorErrno(void)
{
    return moviesError.osErrno;
}

const char* GetMoviesErrorText(void)
{
    return moviesError.text;
}

void GetMovieBox(Movie movie, Rect* box)
{
    *box = Rect{0, 0, 0, 0};
    if (CheckMovie(movie))
        *box = Rect{0, 0, int16_t(movie->height), int16_t(movie->width)};
}

TimeValue GetMovieDuration(Movie movie)
{
    return CheckMovie(movie) ? movie->duration : 0;
}

TimeScale GetMovieTimeScale(Movie movie)
{
    return CheckMovie(movie) ? movie->timeBase.den : 0;
}

long GetMovieFrameCount(Movie movie)
{
    return CheckMovie(movie) ? movie->FrameCount() : 0;
}

TimeValue GetMovieNextFrameTime(Movie movie, TimeValue time)
{
    if (!CheckMovie(movie))
        return -1;
    auto after = std::upper_bound(movie->frameTimes.begin(), movie->frameTimes.end(), time);
    return after == movie->frameTimes.end() ? -1 : *after;
}

void SetMovieGWorld(Movie movie, CGrafPtr port, GDHandle device)
{
    (void)device;  // a port draws into its own pixels
    if (CheckMovie(movie))
        movie->port = port;
}

void SetMovieTimeValue(Movie movie, TimeValue time)
{
    if (CheckMovie(movie))
        movie->time = time;
}

TimeValue GetMovieTimeValue(Movie movie)
{
    return CheckMovie(movie) ? movie->time : 0;
}

OSErr UpdateMovie(Movie movie)
{
    if (!CheckMovie(movie))
        return GetMoviesError();
    movie->updatePending = true;
    return kStatusOK;
}

void MoviesTask(Movie movie, long maxMilliseconds)
{
    (void)maxMilliseconds;
    if (!CheckMovie(movie) || !movie->updatePending)
        return;
    movie->updatePending = false;
    GrafPortRecord* port = movie->port;
    if (port == nullptr || port->pixMap.baseAddr == nullptr)
        return;
    OSErr status = DecodeFrame(movie, FrameIndexOfTime(movie, movie->time));
    if (status == kStatusOK)
        DrawHeldFrame(movie, port);
}
