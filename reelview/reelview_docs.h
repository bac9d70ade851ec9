// Docstrings of the reelview module, NumPy style. A first line with "--"
// after it is the text signature that inspect.signature reads (Python 3);
// Python 2 shows it as text. The examples read particles.mkv, a small movie
// that the documentation tests make in their working folder.
#pragma once

// A fragment, not a whole docstring: one entry for a NumPy "Parameters" section, pasted into the
// texts of read, frames and read_frame. It has to be a macro that expands to string literals,
// because the compiler joins adjacent literals into one, which it can't do with a pointer or an
// array. The fragment ends in a newline, so the "\n" that follows it in those texts becomes the
// blank line that closes the section. Height comes first in the shapes: a movie 64 wide and 48
// high gives (48, 64, 4) or 12288 bytes in 'bgra', and (48, 64) or 6144 bytes in 'gray16'.
#define REELVIEW_PIXEL_FORMATS_DOC                                                                            \
    "pixel_format : {'bgra', 'rgb', 'gray', 'gray16'}, optional\n"                                            \
    "    'bgra' (the default): (height, width, 4) uint8, bytes B, G, R, A;\n"                                 \
    "    'rgb': (height, width, 3) uint8; 'gray': (height, width) uint8;\n"                                   \
    "    'gray16': (height, width) uint16, all 16 bits of a 16-bit movie.\n"

// Body of a "Notes" section, pasted into REELVIEW_READ_DOC; read_frame refers to read() for its
// arrays instead of repeating it. The two grey rules fit together: v * 257 puts the same byte in
// both halves of the 16-bit sample, so 0 stays 0, 255 becomes 65535, and the top byte of the
// result is v again. In the other direction the low byte is dropped, not rounded: 0x12FF gives
// 0x12 in 'gray'. The bit-exact promise covers grey output and RGB or grey movies; colour from YUV
// movies is promised to be reproducible and no more, so tests shouldn't compare it with the
// encoder's input.
#define REELVIEW_CONVERSION_NOTES                                                                             \
    "Conversion is by FFmpeg's swscale. Grey, and every format of RGB and grey\n"                             \
    "movies, is bit-exact and not dithered. Grey is full range: a grey movie gives its\n"                     \
    "samples unchanged (8-bit samples as ``v * 257`` in 'gray16', 16-bit ones by their\n"                     \
    "top byte in 'gray'); a colour movie gives its luma (Y of YUV expanded to full\n"                         \
    "range, BT.601 weights of RGB). Colour from YUV movies is swscale's fast BT.601\n"                        \
    "conversion, as read_bgra() gives it: reproducible, but not the pixels that went\n"                       \
    "into the encoder.\n"

// Entries for a "Raises" section, shared by read, read_frame, seek_frame, read_bgra, skip_frame
// and seek. The fragment brings its own exception headings, so it has to follow a finished entry
// or the section's underline, with a newline just before it; otherwise its first heading would run
// into the preceding text. The rule that the position stays after a failed decode matters to
// loops: one that catches the ValueError and calls read() again meets the same frame again, and
// needs skip_frame() to get further. frames() names read() instead of pasting this, and close()
// leaves it out because closing twice is no error.
#define REELVIEW_READER_ERRORS                                                                                \
    "ValueError\n"                                                                                            \
    "    The reader is closed; a frame cannot be decoded (the message names the movie\n"                      \
    "    and the frame, and the position stays: skip_frame() steps past it).\n"                               \
    "OSError\n"                                                                                               \
    "    The X server of the reader's window has gone away.\n"

// CPython splits off the signature when the text starts with the method's own name and "(", and
// the signature ends in ")\n--\n\n"; if either is changed, the line stays in __doc__ and inspect
// finds no signature. $self marks the bound argument, which inspect drops for a bound method, and
// the slash after it leaves pixel_format usable as a keyword. In the example the position is taken
// inside the with block, since a closed reader raises ValueError for it. Two reads from frame 0
// leave it at 2, although they used different formats: the position belongs to the reader, not to
// a format.
#define REELVIEW_READ_DOC                                                                                     \
    "read($self, /, pixel_format='bgra')\n--\n\n"                                                             \
    "Decode the frame at the current position and move to the next one.\n"                                   \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n" REELVIEW_PIXEL_FORMATS_DOC                                                                 \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "ndarray or None\n"                                                                                       \
    "    A new C-contiguous array in ``pixel_format``; None once the position is past\n"                      \
    "    the last frame.\n"                                                                                   \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "ValueError\n"                                                                                            \
    "    An unknown ``pixel_format``.\n" REELVIEW_READER_ERRORS                                               \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n" REELVIEW_CONVERSION_NOTES                                                                       \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import reelview\n"                                                                                   \
    ">>> with reelview.create_reader((-1, 0), 'particles.mkv') as movie:\n"                                   \
    "...     first = movie.read('gray')\n"                                                                    \
    "...     second = movie.read()\n"                                                                         \
    "...     position = movie.position\n"                                                                     \
    ">>> first.shape, first.dtype.name, second.shape, position\n"                                              \
    "((48, 64), 'uint8', (48, 64, 4), 2)\n"

// The iterator has no start of its own: its steps go through the reader's position, so after
// seek_frame(9) the 12-frame movie yields frames 9, 10 and 11, and a read() inside the loop takes
// a frame away from it. Keeping the reader alive guards against the reader being collected during
// a loop, but not against close(), which is why the example finishes its list inside the with
// block. The example prints the number of means and not their values, so its expected output
// depends on the frame count alone. Decoding errors are described by pointing to read(), so a
// change to REELVIEW_READER_ERRORS needs no edit here.
#define REELVIEW_FRAMES_DOC                                                                                   \
    "frames($self, /, pixel_format='bgra')\n--\n\n"                                                           \
    "Iterate over the remaining frames in one pixel format.\n"                                                \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n" REELVIEW_PIXEL_FORMATS_DOC                                                                 \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "iterator of ndarray\n"                                                                                   \
    "    Each step is what ``read(pixel_format)`` gives, from the current position on;\n"                     \
    "    it ends after the last frame. The iterator keeps the reader alive.\n"                                \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "ValueError\n"                                                                                            \
    "    An unknown ``pixel_format``, or as read() raises while iterating.\n"                                 \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import reelview\n"                                                                                   \
    ">>> with reelview.create_reader((-1, 0), 'particles.mkv') as movie:\n"                                   \
    "...     means = [float(frame.mean()) for frame in movie.frames('gray16')]\n"                             \
    ">>> len(means)\n"                                                                                        \
    "12\n"

// With 12 frames, -1 means frame 11 and -12 means frame 0, while 12 and -13 raise IndexError;
// seek_frame differs in that it accepts 12. The reader's position and the place where the decoder
// stands are separate: a call here may move the decoder, but the next read() still gives the frame
// it would have given before, which the example shows with position 0. The slice [..., 2::-1]
// takes channels 2, 1, 0 of a B, G, R, A array, so it gives R, G, B and drops alpha, which makes
// it comparable with the 'rgb' array. Unlike in seek_frame, index may be passed by keyword.
#define REELVIEW_READ_FRAME_DOC                                                                               \
    "read_frame($self, /, index, pixel_format='bgra')\n--\n\n"                                                \
    "Decode frame number ``index`` without moving the position.\n"                                            \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n"                                                                                            \
    "index : int\n"                                                                                           \
    "    Frame number, 0 to frame_count - 1; negative numbers count from the end.\n"                          \
    REELVIEW_PIXEL_FORMATS_DOC                                                                                \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "ndarray\n"                                                                                               \
    "    A new C-contiguous array in ``pixel_format``, as read() gives it.\n"                                 \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "IndexError\n"                                                                                            \
    "    ``index`` outside the movie.\n"                                                                      \
    "ValueError\n"                                                                                            \
    "    An unknown ``pixel_format``.\n" REELVIEW_READER_ERRORS                                               \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n"                                                                                                 \
    "The frame is decoded from the nearest key frame at or before it, or on from the\n"                       \
    "frame decoded last when that is nearer, so random access costs at most one group\n"                      \
    "of pictures. ``reader[index]`` is ``read_frame(index)``.\n"                                              \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import numpy as np, reelview\n"                                                                      \
    ">>> with reelview.create_reader((-1, 0), 'particles.mkv') as movie:\n"                                   \
    "...     last = movie.read_frame(-1, 'rgb')\n"                                                            \
    "...     same = np.array_equal(movie[11][..., 2::-1], last)\n"                                             \
    "...     position = movie.position\n"                                                                     \
    ">>> last.shape, same, position\n"                                                                        \
    "((48, 64, 3), True, 0)\n"

// The slash after index makes it positional-only, so seek_frame(index=3) doesn't fit this
// signature. The range is one wider than that of read_frame, because the end is a valid position
// but not a frame: with 12 frames, 12 is accepted and the next read() gives None, while 13 raises
// IndexError. Since the frame is decoded during the seek, a damaged frame can already raise
// ValueError here and not first in read(). In the example, read() is assigned to _ because an
// interactive session, and so doctest, prints the value of a bare expression even inside a with
// block; seek_frame gives None, which prints nothing.
#define REELVIEW_SEEK_FRAME_DOC                                                                               \
    "seek_frame($self, index, /)\n--\n\n"                                                                     \
    "Make frame number ``index`` the next one read.\n"                                                        \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n"                                                                                            \
    "index : int\n"                                                                                           \
    "    Frame number, 0 to frame_count; frame_count is the end (read() then gives\n"                         \
    "    None). Negative numbers count from the end.\n"                                                       \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "IndexError\n"                                                                                            \
    "    ``index`` outside the movie.\n" REELVIEW_READER_ERRORS                                               \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n"                                                                                                 \
    "The frame is decoded at once, from the nearest key frame at or before it, so the\n"                      \
    "read that follows costs nothing more.\n"                                                                 \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import reelview\n"                                                                                   \
    ">>> with reelview.create_reader((-1, 0), 'particles.mkv') as movie:\n"                                   \
    "...     movie.seek_frame(3)\n"                                                                           \
    "...     before = movie.position\n"                                                                       \
    "...     _ = movie.read()\n"                                                                              \
    "...     after = movie.position\n"                                                                        \
    ">>> before, after\n"                                                                                     \
    "(3, 4)\n"

// There is no pixel_format here, and plain iteration over the reader goes through this method, so
// "for frame in movie" yields B, G, R, A arrays; other formats in a loop need frames(). A caller's
// own loop should test "is None", because NumPy refuses the truth value of an array with more than
// one element. The example gathers the shapes in a set: twelve equal tuples collapse into one, so
// the output is short and has no order to vary. The extra call after the loop shows that the end
// is a lasting state, in which the method keeps giving None instead of raising.
#define REELVIEW_READ_BGRA_DOC                                                                                \
    "read_bgra($self, /)\n--\n\n"                                                                             \
    "Draw the frame at the current time as B, G, R, A bytes and move to the next one.\n"                      \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "ndarray or None\n"                                                                                       \
    "    A new C-contiguous (height, width, 4) uint8 array with channels B, G, R, A;\n"                       \
    "    None once the current time has reached the duration.\n"                                              \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n" REELVIEW_READER_ERRORS                                                                         \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n"                                                                                                 \
    "The same pixels as ``read('bgra')``. Iterating over the reader calls read_bgra()\n"                      \
    "until it gives None.\n"                                                                                  \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import reelview\n"                                                                                   \
    ">>> with reelview.create_reader((-1, 0), 'particles.mkv') as movie:\n"                                   \
    "...     shapes = {frame.shape for frame in movie}\n"                                                     \
    "...     end = movie.read_bgra()\n"                                                                       \
    ">>> shapes, end\n"                                                                                       \
    "({(48, 64, 4)}, None)\n"

// The returned time is one frame further on than a caller might expect: it belongs to the frame
// after the new current one, not to the current one. Take a movie of 10 frames per second with a
// time_scale of 1000: skipping from frame 0 makes frame 1 current and returns 200, the time of
// frame 2, not 100. In a 12-frame movie, skipping from frame 10 makes frame 11 current; no frame
// follows it, so the duration is returned. REELVIEW_READER_ERRORS sends callers to this method to
// get past a frame that fails to decode. The pasted fragment also supplies the final newline of
// this text.
#define REELVIEW_SKIP_FRAME_DOC                                                                               \
    "skip_frame($self, /)\n--\n\n"                                                                            \
    "Move past the frame that would be read next, without drawing it.\n"                                      \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "int\n"                                                                                                   \
    "    The movie time of the frame after the new current one, in time_scale units\n"                        \
    "    (the duration at the end).\n"                                                                        \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n" REELVIEW_READER_ERRORS

// The time is an integer in the movie's own units, so a caller with seconds has to multiply by
// time_scale first. It need not be the exact start of a frame: at 10 frames per second and a
// time_scale of 1000, time 250 lies between frame 2 at 200 and frame 3 at 300, so frame 2 is read
// next. The duration itself is accepted and stands for the end, where read_bgra() gives None. A
// time out of range raises ValueError, whereas seek_frame raises IndexError for a bad number, so
// code that switches between the two has to change its handler as well.
#define REELVIEW_SEEK_DOC                                                                                     \
    "seek($self, time, /)\n--\n\n"                                                                            \
    "Make the frame shown at movie time ``time`` the next one read.\n"                                        \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n"                                                                                            \
    "time : int\n"                                                                                            \
    "    Movie time in time_scale units per second, 0 to duration.\n"                                         \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "ValueError\n"                                                                                            \
    "    ``time`` outside 0 to duration.\n" REELVIEW_READER_ERRORS

// Since a repeated call does nothing, close() may be called inside a with block that closes the
// reader again on leaving. For that reason there is no "Raises" section, and
// REELVIEW_READER_ERRORS, whose first case is a closed reader, isn't pasted here. The closed and
// path properties stay usable so that a program can still ask about a finished reader and name its
// movie; position and the other values have to be fetched before closing, as the examples of the
// other methods do. Code that holds a capsule of the reader has to stop using it at this call, not
// when the reader object is freed.
#define REELVIEW_CLOSE_DOC                                                                                    \
    "close($self, /)\n--\n\n"                                                                                 \
    "Close the movie and the window, and invalidate the reader's capsules.\n"                                 \
    "\n"                                                                                                      \
    "Calling it again does nothing. Every other call on a closed reader raises\n"                             \
    "ValueError, except the closed and path properties.\n"

// This text has no signature line, because a reader comes from create_reader and not from a call
// to the class. Sizes run in two orders: movie.size is (width, height), here (64, 48), while
// arrays start with the height, (48, 64, 4). The unpickled reader has a position of its own, which
// starts at the saved 2, and it must be closed separately. Its path comes back as it was given,
// relative here, so the file must be found from where unpickling runs. Serialised calls don't
// divide the movie: two threads that call read() share one position and get different frames. The
// space in "0. ," is NumPy's padding, and doctest compares it.
#define REELVIEW_READER_DOC                                                                                   \
    "A movie opened by create_reader.\n"                                                                      \
    "\n"                                                                                                      \
    "Frames by number: ``len(reader)`` frames; ``reader[k]`` is frame k as a (height,\n"                      \
    "width, 4) uint8 B, G, R, A array (negative k from the end, IndexError past it),\n"                       \
    "``read_frame(k, pixel_format)`` the same in any format; neither moves the\n"                             \
    "position. In order: ``read(pixel_format)``, ``frames(pixel_format)``,\n"                                 \
    "``read_bgra()`` and iteration (B, G, R, A arrays) go on from the position;\n"                            \
    "``seek_frame(k)`` and ``seek(time)`` move it. Times: fps, frame_times and\n"                             \
    "duration_seconds in seconds; current_time and duration in time_scale units per\n"                       \
    "second.\n"                                                                                               \
    "\n"                                                                                                      \
    "A reader pickles as its path, window position, allow_other_files and frame\n"                            \
    "position: unpickling opens the movie again at that frame (a reader with a window\n"                      \
    "opens a new one at the same place). ``close()`` or a ``with`` block closes it.\n"                        \
    "Calls on one reader from several threads are serialised; the interpreter lock\n"                         \
    "is released while frames are decoded.\n"                                                                 \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import pickle, reelview\n"                                                                           \
    ">>> movie = reelview.create_reader((-1, 0), 'particles.mkv')\n"                                          \
    ">>> len(movie), movie.size, movie.fps\n"                                                                 \
    "(12, (64, 48), 10.0)\n"                                                                                   \
    ">>> movie.frame_times[:4]\n"                                                                                 \
    "array([0. , 0.1, 0.2, 0.3])\n"                                                                      \
    ">>> movie.seek_frame(2)\n"                                                                               \
    ">>> copy = pickle.loads(pickle.dumps(movie))\n"                                                          \
    ">>> copy.position, copy.path\n"                                                                          \
    "(2, 'particles.mkv')\n"                                                                                  \
    ">>> copy.close(); movie.close()\n"                                                                       \
    ">>> movie.closed\n"                                                                                      \
    "True\n"

#define REELVIEW_CREATE_READER_DOC                                                                            \
    "create_reader(position, path, allow_other_files=False)\n--\n\n"                                          \
    "Open a movie file and return a reader at its first frame.\n"                                             \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n"                                                                                            \
    "position : (float, float)\n"                                                                             \
    "    (x, y): the top-left corner of a window of the movie's size on the X display,\n"                     \
    "    truncated to signed 16-bit screen coordinates; (-1, y) for no window, and\n"                         \
    "    then no display is opened.\n"                                                                        \
    "path : str, bytes or os.PathLike\n"                                                                      \
    "    A local regular file, as open() takes it. Names that look like protocols are\n"                      \
    "    file names.\n"                                                                                       \
    "allow_other_files : bool, optional\n"                                                                    \
    "    Admit formats that open further files by name (playlists, concatenation\n"                           \
    "    lists, image sequences); they then reach local files only.\n"                                        \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "MovieReader\n"                                                                                           \
    "    Positioned at frame 0; the frame count and times are indexed at opening.\n"                          \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "OSError\n"                                                                                               \
    "    A file that is missing or cannot be opened, or is not a regular file (FIFOs,\n"                      \
    "    devices, sockets, folders); no X display, or no window there. The message\n"                         \
    "    names the path.\n"                                                                                   \
    "ValueError\n"                                                                                            \
    "    A file that is no readable movie, or a format that opens further files while\n"                      \
    "    ``allow_other_files`` is false; a path holding a NUL byte.\n"                                        \
    "Exception\n"                                                                                             \
    "    Of a class named ``TypeError`` from module ``exceptions`` (see patchscan):\n"                        \
    "    arguments that do not parse (\"Unable to parse arguments to\n"                                       \
    "    create_reader!\"), a position outside the signed 16-bit range.\n"                                   \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n"                                                                                                 \
    "Opening reads every packet of the file once to index the frames, so\n"                                   \
    "frame_count and frame_times are exact for variable frame rates and B-frames;\n"                          \
    "header fields such as a stored frame count are not trusted. The interpreter\n"                           \
    "lock is released while the movie is opened. A file whose header or index\n"                             \
    "states a duration more than two frames (or 1%) beyond its last frame is cut\n"                          \
    "short: it opens with a RuntimeWarning saying so.\n"                                                     \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import reelview\n"                                                                                   \
    ">>> movie = reelview.create_reader((-1, 0), 'particles.mkv')\n"                                          \
    ">>> movie.frame_count, movie.width, movie.height, movie.window_id\n"                                     \
    "(12, 64, 48, None)\n"                                                                                     \
    ">>> movie.close()\n"                                                                                     \
    ">>> reelview.create_reader((-1, 0), 'missing.mkv')\n"                                                    \
    "Traceback (most recent call last):\n"                                                                    \
    "    ...\n"                                                                                               \
    "FileNotFoundError: [Errno 2] No such file or directory: 'missing.mkv'\n"

// The module's help text is plain prose without a signature line, since a module isn't called. It
// names the four pixel formats itself instead of pasting REELVIEW_PIXEL_FORMATS_DOC, which is laid
// out as a parameter entry, so a format that is added or renamed there has to be changed here by
// hand. The choice of format belongs to read_frame, read and frames; reader[k] and read_bgra give
// 'bgra'. The first line should stay a complete sentence, because pydoc shows it as the summary
// beside the module's name.
#define REELVIEW_MODULE_DOC                                                                                   \
    "Movie frames for image analysis, on FFmpeg, with an optional X11 window.\n"                              \
    "\n"                                                                                                      \
    "create_reader(position, path) opens a movie; the reader gives frames by number\n"                        \
    "(reader[k], read_frame(k, pixel_format)) or in order (read, frames, read_bgra),\n"                       \
    "as NumPy arrays in 'bgra', 'rgb', 'gray' or 'gray16'.\n"
