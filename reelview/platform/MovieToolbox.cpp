#include "MovieToolbox.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "GrafPort.h"

namespace {

// Per thread, since readers decode with the interpreter lock released.
struct MoviesErrorState {
    OSErr status = kStatusOK;
    int osErrno = 0;
    char text[512] = "";
};
thread_local MoviesErrorState moviesError;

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

// Read and seek callbacks over a descriptor of our own.
int ReadDescriptor(void* opaque, uint8_t* buffer, int size)
{
    int fd = *static_cast<int*>(opaque);
    ssize_t count;
    do
        count = read(fd, buffer, size_t(size));
    while (count < 0 && errno == EINTR);
    if (count < 0)
        return AVERROR(errno);
    return count == 0 ? AVERROR_EOF : int(count);
}

int64_t SeekDescriptor(void* opaque, int64_t offset, int whence)
{
    int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info;
        return fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    off_t position = lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : int64_t(position);
}

// Nested opens are refused: a movie file is the only file read.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// Demuxers that open further files by name, or run scripts; the first group
// only with kMovieOpenAllowOtherFiles, the second never.
const char* const kListFormats[] = {"concat", "hls", "dash", "image2", "imf", "webm_dash_manifest", "sdp",
                                    "rtsp", "rtp"};
const char* const kScriptFormats[] = {"avisynth", "vapoursynth"};

template <size_t N>
bool NameIn(const char* name, const char* const (&names)[N])
{
    for (const char* candidate : names)
        if (strcmp(name, candidate) == 0)
            return true;
    return false;
}

}  // namespace

struct MovieRecord {
    std::string path;
    uint32_t options = 0;
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;  // scratch for the decoder's output
    AVFrame* held = nullptr;     // the frame of index heldIndex, ready to draw
    SwsContext* scaler = nullptr;
    int scalerKey[4] = {-1, -1, -1, -1};  // source format, width, height, layout of scaler
    std::vector<unsigned char> scratch;  // for drawing a frame only partly inside a port
    int streamIndex = -1;
    AVRational timeBase{0, 1};

    // The frames in presentation order: distinct time stamps, ascending.
    std::vector<int64_t> frameStamps;
    std::vector<TimeValue> frameTimes;
    std::vector<char> keyFrame;
    std::vector<char> undecodable;  // frames a continuous decoding run skipped
    int64_t rewindStamp = 0;  // the earliest decoding time stamp
    TimeValue duration = 0;
    double declaredSeconds = 0;  // the container's own duration, 0 if it states none
    int width = 0;
    int height = 0;

    CGrafPtr port = nullptr;
    TimeValue time = 0;
    bool updatePending = false;

    int heldIndex = -1;
    // The decoder's next output is frame nextIndex or one after it.
    int nextIndex = 0;
    bool inputDone = false;  // the end of the stream has been sent to the decoder
    bool fresh = true;       // nothing decoded since the last seek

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
        CloseDemuxer();
        if (fd >= 0)
            close(fd);
    }

    void CloseDemuxer()
    {
        avformat_close_input(&format);
        if (io != nullptr)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }

    int FrameCount() const { return int(frameStamps.size()); }
};

namespace {

// Opens the file as a descriptor: regular files only, checked before the
// open (a FIFO would block it) and again on the descriptor itself.
OSErr OpenDescriptor(MovieRecord* m)
{
    struct stat info;
    if (stat(m->path.c_str(), &info) != 0) {
        int osErrno = errno;
        return SetMoviesError(osErrno == ENOENT ? kMovieFileNotFound : kMovieNotReadable, osErrno, "%s",
                              strerror(osErrno));
    }
    if (S_ISDIR(info.st_mode))
        return SetMoviesError(kMovieNotReadable, EISDIR, "%s", strerror(EISDIR));
    const char* kind = S_ISFIFO(info.st_mode)  ? "a FIFO"
                       : S_ISCHR(info.st_mode) ? "a character device"
                       : S_ISBLK(info.st_mode) ? "a block device"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "not a regular file";
    if (!S_ISREG(info.st_mode))
        return SetMoviesError(kMovieNotRegularFile, 0, "not a regular file (%s)", kind);
    m->fd = open(m->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m->fd < 0) {
        int osErrno = errno;
        return SetMoviesError(osErrno == ENOENT ? kMovieFileNotFound : kMovieNotReadable, osErrno, "%s",
                              strerror(osErrno));
    }
    if (fstat(m->fd, &info) != 0 || !S_ISREG(info.st_mode))
        return SetMoviesError(kMovieNotRegularFile, 0, "not a regular file (it changed while being opened)");
    fcntl(m->fd, F_SETFL, fcntl(m->fd, F_GETFL) & ~O_NONBLOCK);
    return kStatusOK;
}

OSErr OpenDemuxer(MovieRecord* m)
{
    m->CloseDemuxer();
    if (lseek(m->fd, 0, SEEK_SET) != 0)
        return SetMoviesError(kMovieNotReadable, errno, "cannot be read from its start (%s)", strerror(errno));
    const int kBufferSize = 1 << 16;
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer != nullptr)
        m->io = avio_alloc_context(buffer, kBufferSize, 0, &m->fd, ReadDescriptor, nullptr, SeekDescriptor);
    if (m->io == nullptr) {
        av_free(buffer);
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    }
    const AVInputFormat* input = nullptr;
    int result = av_probe_input_buffer2(m->io, &input, m->path.c_str(), nullptr, 0, 0);
    if (result < 0 || input == nullptr)
        return SetMoviesError(kMovieNotAMovie, 0, "not a movie file (%s)", AvErrorText(result).c_str());
    bool allowOthers = (m->options & kMovieOpenAllowOtherFiles) != 0;
    if (NameIn(input->name, kScriptFormats))
        return SetMoviesError(kMovieOpensOtherFiles, 0, "%s scripts are not read", input->name);
    if (!allowOthers && (NameIn(input->name, kListFormats) || (input->flags & AVFMT_NOFILE)))
        return SetMoviesError(kMovieOpensOtherFiles, 0,
                              "a %s file opens further files by name; allow_other_files=True reads it",
                              input->name);

    m->format = avformat_alloc_context();
    if (m->format == nullptr)
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    m->format->pb = m->io;
    m->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (!allowOthers)
        m->format->io_open = RefuseNestedOpen;
    // Files a list names are local files, whatever their names look like.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    result = avformat_open_input(&m->format, m->path.c_str(), input, &options);
    av_dict_free(&options);
    // The file itself is open: what fails now is its content (demuxers report
    // damage as I/O errors too).
    if (result == AVERROR(ENOMEM))
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    if (result < 0)
        return SetMoviesError(kMovieNotAMovie, 0, "%s (%s)",
                              result == AVERROR_INVALIDDATA ? "not a movie file" : "damaged or not a movie",
                              AvErrorText(result).c_str());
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

// The next packet; demuxers that resynchronise after damaged data are given
// a bounded number of tries to do so before the error counts as the end.
int ReadPacket(MovieRecord* m, AVPacket* packet)
{
    const int kMaxFailures = 64;
    for (int failures = 0;; failures++) {
        int result = av_read_frame(m->format, packet);
        if (result >= 0 || result == AVERROR_EOF || failures == kMaxFailures || m->format->pb == nullptr ||
            avio_feof(m->format->pb))
            return result;
    }
}

// Reads every packet of the video stream. A read error that the demuxer
// does not get past ends the index where it happens, so a truncated file
// keeps the frames before the damage.
OSErr ReadPacketEntries(MovieRecord* m, std::vector<PacketEntry>& entries)
{
    AVPacket* packet = m->packet;
    bool missingStamps = false;
    bool haveRewindStamp = false;
    while (ReadPacket(m, packet) >= 0) {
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
    m->undecodable.assign(m->frameStamps.size(), 0);
    // Only a duration the file states (not one estimated from its bit rate).
    if (m->format->duration > 0 && m->format->duration_estimation_method == AVFMT_DURATION_FROM_STREAM)
        m->declaredSeconds = double(m->format->duration) / AV_TIME_BASE;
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
    m->fresh = true;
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
    return index < 0 ? 0 : index;
}

OSErr SeekToKeyFrame(MovieRecord* m, int keyIndex)
{
    if (keyIndex == 0 || av_seek_frame(m->format, m->streamIndex, m->frameStamps[keyIndex], AVSEEK_FLAG_BACKWARD) < 0)
        return Rewind(m);
    ResetDecoder(m, keyIndex);
    return kStatusOK;
}

// Gets the decoder's next frame into m->decoded: 0, or AVERROR_EOF once the
// decoder is drained. Packets the decoder refuses, and frames it fails to
// finish, are passed over: the frames they held never come out, which the
// caller sees as a gap in the frame indexes.
int ReceiveNextFrame(MovieRecord* m)
{
    // A decoder that keeps failing without taking input has nothing more to give.
    const int kMaxFailures = 1024;
    for (int failures = 0;;) {
        int result = avcodec_receive_frame(m->codec, m->decoded);
        if (result == 0 || result == AVERROR_EOF)
            return result;
        if (result != AVERROR(EAGAIN)) {
            if (++failures == kMaxFailures)
                return AVERROR_EOF;
            continue;
        }
        failures = 0;
        if (m->inputDone)
            return AVERROR_EOF;  // a decoder that neither drains nor ends
        if (ReadPacket(m, m->packet) < 0) {
            // The end of the file, or damage treated as the end: drain what is buffered.
            m->inputDone = true;
            if (avcodec_send_packet(m->codec, nullptr) < 0)
                return AVERROR_EOF;
            continue;
        }
        if (m->packet->stream_index == m->streamIndex)
            avcodec_send_packet(m->codec, m->packet);
        av_packet_unref(m->packet);
    }
}

enum DecodeOutcome {
    kDecodedTarget,
    kStartedLate,  // the first frame after a seek is already past the target
    kSkippedTarget,  // decoding went from before the target to past it
    kEndBeforeTarget,
};

// Decodes forward until frame target is held. A frame after the target is
// held all the same, so that the work is not wasted.
DecodeOutcome DecodeForwardTo(MovieRecord* m, int target)
{
    for (;;) {
        if (ReceiveNextFrame(m) != 0) {
            m->nextIndex = m->FrameCount();
            return m->fresh ? kStartedLate : kEndBeforeTarget;
        }
        int64_t stamp = m->decoded->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE)
            stamp = m->decoded->pts;
        int index = stamp == AV_NOPTS_VALUE ? m->nextIndex : FrameIndexOfStamp(m, stamp);
        bool wasFresh = m->fresh;
        m->fresh = false;
        // A frame the decoder patched over missing or damaged data is not
        // the movie's frame: it counts as one that never came out.
        // Right after a seek that may only mean the seek landed late.
        if (index >= 0 && ((m->decoded->flags & AV_FRAME_FLAG_CORRUPT) || m->decoded->decode_error_flags)) {
            av_frame_unref(m->decoded);
            m->nextIndex = std::max(m->nextIndex, index + 1);
            m->fresh = wasFresh;
            if (!wasFresh)
                m->undecodable[size_t(index)] = 1;
            if (index >= target)
                return wasFresh ? kStartedLate : kSkippedTarget;
            continue;
        }
        if (index < target) {
            m->nextIndex = std::max(m->nextIndex, index + 1);
            av_frame_unref(m->decoded);
            continue;
        }
        m->nextIndex = index + 1;
        av_frame_unref(m->held);
        av_frame_move_ref(m->held, m->decoded);
        m->heldIndex = index;
        if (index == target)
            return kDecodedTarget;
        return wasFresh ? kStartedLate : kSkippedTarget;
    }
}

// Gets frame target into m->held: from the frame held, by decoding on from
// where the decoder is when no key frame lies between, else from the key
// frame at or before the target. A seek that lands late is retried from the
// key frame before, once, then from the start. Frames a decoding run from
// before them passed over are undecodable and fail at once from then on,
// so a damaged stretch costs one decoding, not one per frame.
OSErr DecodeFrame(MovieRecord* m, int target)
{
    if (target == m->heldIndex)
        return kStatusOK;
    TimeValue time = m->frameTimes[target];
    if (m->undecodable[target])
        return SetMoviesError(kMovieDecodeFailed, 0, "frame %d (time %d) cannot be decoded", target, int(time));
    int keyIndex = LastKeyFrameAtOrBefore(m, target);
    bool canContinue = m->nextIndex <= target && keyIndex <= m->nextIndex;
    OSErr status = canContinue ? OSErr(kStatusOK) : SeekToKeyFrame(m, keyIndex);
    int retries = 0;
    while (status == kStatusOK) {
        DecodeOutcome outcome = DecodeForwardTo(m, target);
        if (outcome == kDecodedTarget)
            return kStatusOK;
        if (outcome == kStartedLate && retries < 2) {
            keyIndex = retries == 0 && keyIndex > 0 ? LastKeyFrameAtOrBefore(m, keyIndex - 1) : 0;
            retries += keyIndex == 0 ? 2 : 1;
            status = SeekToKeyFrame(m, keyIndex);
            continue;
        }
        if (outcome != kStartedLate) {
            int end = outcome == kEndBeforeTarget ? m->FrameCount() : std::max(m->heldIndex, target + 1);
            std::fill(m->undecodable.begin() + target, m->undecodable.begin() + end, 1);
        }
        return SetMoviesError(kMovieDecodeFailed, 0, "frame %d (time %d) cannot be decoded", target, int(time));
    }
    return status;
}

const AVPixelFormat kLayouts[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGB24, AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY16};

bool IsGreyFormat(AVPixelFormat format)
{
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor != nullptr && descriptor->nb_components <= 2 && !(descriptor->flags & AV_PIX_FMT_FLAG_PAL);
}

// A scaler from the held frame's format to layout at the movie's size.
// Grey output, and any output from RGB or grey frames, is accurately
// rounded, bit-exact and not dithered, grey in full range (luma of RGB by
// BT.601 weights). Colour from YUV frames takes swscale's fast path (BT.601,
// bilinear chroma), as read_bgra always has: YUV movies are not bit-stable
// in RGB anyway.
OSErr PrepareScaler(MovieRecord* m, MoviePixelFormat layout)
{
    const AVFrame* frame = m->held;
    int key[4] = {frame->format, frame->width, frame->height, int(layout)};
    if (m->scaler != nullptr && std::equal(key, key + 4, m->scalerKey))
        return kStatusOK;
    sws_freeContext(m->scaler);
    m->scalerKey[0] = -1;
    AVPixelFormat source = AVPixelFormat(frame->format);
    AVPixelFormat target = kLayouts[layout];
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source);
    bool rgbSource = descriptor != nullptr && (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
    bool greyOutput = layout == kPixelGray || layout == kPixelGray16;
    bool exact = greyOutput || rgbSource || IsGreyFormat(source);
    m->scaler = sws_alloc_context();
    bool ok = m->scaler != nullptr;
    if (ok) {
        av_opt_set_int(m->scaler, "srcw", frame->width, 0);
        av_opt_set_int(m->scaler, "srch", frame->height, 0);
        av_opt_set_int(m->scaler, "src_format", source, 0);
        av_opt_set_int(m->scaler, "dstw", m->width, 0);
        av_opt_set_int(m->scaler, "dsth", m->height, 0);
        av_opt_set_int(m->scaler, "dst_format", target, 0);
        av_opt_set_int(m->scaler, "sws_flags", exact ? SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT : SWS_BILINEAR,
                       0);
        if (exact)
            av_opt_set(m->scaler, "sws_dither", "none", 0);
        if (greyOutput) {
            // The frame's range, else full for grey and RGB, limited for YUV.
            bool sourceFull = frame->color_range == AVCOL_RANGE_JPEG ||
                              (frame->color_range != AVCOL_RANGE_MPEG && (rgbSource || IsGreyFormat(source)));
            av_opt_set_int(m->scaler, "src_range", sourceFull, 0);
            av_opt_set_int(m->scaler, "dst_range", 1, 0);
        }
        ok = sws_init_context(m->scaler, nullptr, nullptr) >= 0;
    }
    if (!ok) {
        sws_freeContext(m->scaler);
        m->scaler = nullptr;
        return SetMoviesError(kMovieDecodeFailed, 0, "cannot convert %s frames to %s",
                              av_get_pix_fmt_name(source), av_get_pix_fmt_name(target));
    }
    std::copy(key, key + 4, m->scalerKey);
    return kStatusOK;
}

// Converts the held frame to layout at rowBytes apart from pixels.
OSErr ConvertHeldFrame(MovieRecord* m, MoviePixelFormat layout, unsigned char* pixels, ptrdiff_t rowBytes)
{
    if (rowBytes > INT_MAX / 2 || rowBytes < INT_MIN / 2)
        return SetMoviesError(kStatusBadParameter, 0, "rows too far apart");
    // 16-bit grey of samples of 8 bits or fewer is their 8-bit grey times 257,
    // which swscale's own expansion misses by a step at the top of the range.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(m->held->format));
    bool widen = layout == kPixelGray16 && descriptor != nullptr && descriptor->comp[0].depth <= 8;
    OSErr status = PrepareScaler(m, widen ? kPixelGray : layout);
    if (status != kStatusOK)
        return status;
    AVFrame* frame = m->held;
    uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
    int strides[4] = {int(rowBytes), 0, 0, 0};
    sws_scale(m->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    // Each row widened in place, from its end, so no sample is overwritten before it is read.
    for (int y = 0; widen && y < m->height; y++) {
        unsigned char* row = pixels + ptrdiff_t(y) * rowBytes;
        for (int x = m->width - 1; x >= 0; x--) {
            uint16_t value = uint16_t(row[x] * 257);
            memcpy(row + 2 * x, &value, sizeof value);
        }
    }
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
        return ConvertHeldFrame(m, kPixelBGRA, origin, rowBytes);
    }
    m->scratch.resize(size_t(m->width) * size_t(m->height) * 4);
    OSErr status = ConvertHeldFrame(m, kPixelBGRA, m->scratch.data(), m->width * 4);
    if (status != kStatusOK)
        return status;
    for (int y = top; y < bottom; y++)
        memcpy(base + ptrdiff_t(y - bounds.top) * rowBytes + ptrdiff_t(left - bounds.left) * 4,
               &m->scratch[(size_t(y) * size_t(m->width) + size_t(left)) * 4], size_t(right - left) * 4);
    return kStatusOK;
}

OSErr OpenIndexedMovie(MovieRecord* m)
{
    OSErr status = OpenDescriptor(m);
    if (status == kStatusOK)
        status = OpenDemuxer(m);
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
    // A first frame that cannot be decoded fails when it is read, like any other.
    if (status == kStatusOK) {
        OSErr first = DecodeFrame(m, 0);
        if (first == kMovieDecodeFailed)
            ClearMoviesError();
        else
            status = first;
    }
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
    // Failures reach the caller as statuses; FFmpeg's own chatter would only
    // repeat them on standard error.
    static std::once_flag entered;
    std::call_once(entered, [] { av_log_set_level(AV_LOG_QUIET); });
    return kStatusOK;
}

OSErr OpenMovieFile(Movie* movie, const char* path)
{
    return OpenMovieFileWithOptions(movie, path, 0);
}

OSErr OpenMovieFileWithOptions(Movie* movie, const char* path, uint32_t options)
{
    ClearMoviesError();
    *movie = nullptr;
    if (path == nullptr)
        return SetMoviesError(kMovieNoPathGiven, 0, "no path given");
    MovieRecord* m = new (std::nothrow) MovieRecord;
    if (m == nullptr)
        return SetMoviesError(kStatusOutOfMemory, ENOMEM, "out of memory");
    m->path = path;
    m->options = options;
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

double GetMovieDeclaredSeconds(Movie movie)
{
    return CheckMovie(movie) ? movie->declaredSeconds : 0;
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

TimeValue GetMovieFrameTime(Movie movie, long index)
{
    if (!CheckMovie(movie) || index < 0 || index >= movie->FrameCount())
        return -1;
    return movie->frameTimes[size_t(index)];
}

long GetMovieFrameIndex(Movie movie, TimeValue time)
{
    if (!CheckMovie(movie))
        return 0;
    return time >= movie->duration ? movie->FrameCount() : FrameIndexOfTime(movie, time);
}

OSErr PrerollMovieFrame(Movie movie, TimeValue time)
{
    if (!CheckMovie(movie))
        return GetMoviesError();
    return DecodeFrame(movie, FrameIndexOfTime(movie, time));
}

OSErr CopyMovieFrame(Movie movie, TimeValue time, MoviePixelFormat format, void* pixels, ptrdiff_t rowBytes)
{
    if (!CheckMovie(movie))
        return GetMoviesError();
    if (int(format) < 0 || size_t(format) >= sizeof kLayouts / sizeof kLayouts[0] || pixels == nullptr)
        return SetMoviesError(kStatusBadParameter, 0, "no such pixel format");
    OSErr status = DecodeFrame(movie, FrameIndexOfTime(movie, time));
    if (status == kStatusOK)
        status = ConvertHeldFrame(movie, format, static_cast<unsigned char*>(pixels), rowBytes);
    return status;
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
