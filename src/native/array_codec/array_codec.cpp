// Writes the .npy image of a NumPy array: the same bytes numpy.save writes
// with allow_pickle=False, built in one bytes object with one copy of the
// element data.  Only native-order bool, integer, float and complex arrays
// are handled here; for anything else npy_image returns None and the caller
// lets numpy write the image itself.
//
// Also FloatCopy: the float32 copy a chart's series is sent from, made by a
// thread of its own while the frame goes out; and NpyCopy, the same for the
// private image of an array sent as it is copied.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <sys/socket.h>

#include <cerrno>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nb = nanobind;

namespace {

constexpr bool kLittleEndian =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    false;
#else
    true;
#endif
constexpr char kNativeOrder = kLittleEndian ? '<' : '>';

// numpy.lib.format constants.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLen = 8;         // magic + two version bytes
constexpr size_t kAlign = 64;           // ARRAY_ALIGN
constexpr size_t kGrowthDigits = 21;    // GROWTH_AXIS_MAX_DIGITS
constexpr size_t kMaxV1Header = 65535;  // the version 1.0 length field is '<H'

// Copies above this size run without the GIL.
constexpr Py_ssize_t kReleaseGil = 1 << 20;

// Images from this size on ask for transparent huge pages, as numpy does for
// its own large allocations: first-touch page faults on fresh 4 KiB pages
// otherwise cost several times the copy itself.
constexpr Py_ssize_t kHugePages = Py_ssize_t(1) << 22;

void advise_huge_pages(char* p, Py_ssize_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugePages) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + uintptr_t(size);
  if (end > start)  // advisory only: failure on older kernels is harmless
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)size;
#endif
}

PyObject* g_current_thread = nullptr;  // threading.current_thread
PyObject* g_daemon = nullptr;          // interned "daemon"

// Whether the calling thread is a daemon thread of Python's (a thread not
// started by `threading` counts as one, as Python counts it).  Taken for
// one on any doubt.
bool daemon_thread() {
  PyObject* thread = PyObject_CallNoArgs(g_current_thread);
  if (thread == nullptr) {
    PyErr_Clear();
    return true;
  }
  PyObject* daemon = PyObject_GetAttr(thread, g_daemon);
  Py_DECREF(thread);
  if (daemon == nullptr) {
    PyErr_Clear();
    return true;
  }
  const int yes = PyObject_IsTrue(daemon);
  Py_DECREF(daemon);
  if (yes < 0) PyErr_Clear();
  return yes != 0;
}

// The GIL let go around work that needs no Python (a copy, a wait for a
// copy thread), except by a daemon thread.  Once the interpreter finalizes,
// Python ends a daemon thread that takes the GIL back (pthread_exit), and
// that unwinding through these frames ends the process (std::terminate):
// a daemon thread sending at the script's end would abort its exit.  A
// daemon thread holds the GIL for the copy's length instead (a memcpy: the
// copy threads never take it).
class Unlocked {
 public:
  Unlocked() : state_(daemon_thread() ? nullptr : PyEval_SaveThread()) {}
  ~Unlocked() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Writes bytes [done, end) of `base` to the socket `fd` without blocking,
// each as soon as `made(done)` (which waits, without the GIL, until more
// than `done` bytes are made, or all, and returns how many are) says it is
// made, until all are out or the socket is full; returns how many this call
// wrote.  The GIL is let go for the whole loop: no turn back to Python for
// every slice the copy thread makes.  A failure raises OSError when nothing
// was written; else the count is returned, and the next call meets it.
template <class Made>
Py_ssize_t send_as_made(int fd, const char* base, Py_ssize_t done, Py_ssize_t end, Made made) {
  Py_ssize_t wrote = 0;
  int error = 0;
  {
    Unlocked unlocked;
    while (done < end) {
      const Py_ssize_t ready = std::min(end, made(done));
      const ssize_t n = ::send(fd, base + done, size_t(ready - done), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        error = errno;
        break;
      }
      wrote += n;
      done += n;
      if (done < ready) break;  // the socket is full
    }
  }
  if (wrote == 0 && error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
  }
  return wrote;
}

PyObject* g_ndarray = nullptr;   // numpy.ndarray
PyObject* g_dtype = nullptr;     // interned "dtype"
PyObject* g_metadata = nullptr;  // interned "metadata"

struct Buffer {
  Py_buffer view{};
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
};

// The header's 'descr' for a buffer format, as numpy's dtype.str gives it;
// false for formats written by numpy itself (records, strings, objects,
// foreign byte order, ...).
bool numeric_descr(const char* fmt, Py_ssize_t itemsize, std::string& descr) {
  if (fmt == nullptr || itemsize <= 0) return false;
  if (*fmt == '@' || *fmt == '=' || *fmt == kNativeOrder) ++fmt;
  bool complex = false;
  if (*fmt == 'Z') {
    complex = true;
    ++fmt;
  }
  if (fmt[0] == '\0' || fmt[1] != '\0') return false;
  char kind;
  switch (fmt[0]) {
    case '?':
      kind = 'b';
      break;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
      kind = 'i';
      break;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
      kind = 'u';
      break;
    case 'e':
    case 'f':
    case 'd':
    case 'g':
      kind = 'f';
      break;
    default:
      return false;
  }
  if (complex) {
    if (kind != 'f' || fmt[0] == 'e') return false;
    kind = 'c';
  }
  if (kind == 'b' && itemsize != 1) return false;
  descr.clear();
  descr += itemsize == 1 ? '|' : kNativeOrder;
  descr += kind;
  descr += std::to_string(itemsize);
  return true;
}

void append_int(std::string& s, Py_ssize_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  s.append(digits, r.ptr);
}

// numpy's contiguity rule: dimensions of length 1 are ignored, and an array
// with no elements counts as both C- and Fortran-contiguous.
void contiguity(const Py_buffer& v, bool& c_contig, bool& f_contig) {
  c_contig = f_contig = true;
  if (v.strides == nullptr) {
    f_contig = v.ndim <= 1;
    return;
  }
  for (int i = 0; i < v.ndim; ++i)
    if (v.shape[i] == 0) return;
  Py_ssize_t sd = v.itemsize;
  for (int i = v.ndim - 1; i >= 0; --i) {
    if (v.shape[i] == 1) continue;
    if (v.strides[i] != sd) c_contig = false;
    sd *= v.shape[i];
  }
  sd = v.itemsize;
  for (int i = 0; i < v.ndim; ++i) {
    if (v.shape[i] == 1) continue;
    if (v.strides[i] != sd) f_contig = false;
    sd *= v.shape[i];
  }
}

template <size_t N>
char* copy_row(char* dst, const char* src, Py_ssize_t n, Py_ssize_t stride) {
  for (Py_ssize_t k = 0; k < n; ++k, src += stride, dst += N) std::memcpy(dst, src, N);
  return dst;
}

char* copy_row_any(char* dst, const char* src, Py_ssize_t n, Py_ssize_t stride,
                   Py_ssize_t itemsize) {
  if (stride == itemsize) {
    std::memcpy(dst, src, size_t(n * itemsize));
    return dst + n * itemsize;
  }
  switch (itemsize) {
    case 1:
      return copy_row<1>(dst, src, n, stride);
    case 2:
      return copy_row<2>(dst, src, n, stride);
    case 4:
      return copy_row<4>(dst, src, n, stride);
    case 8:
      return copy_row<8>(dst, src, n, stride);
    case 16:
      return copy_row<16>(dst, src, n, stride);
    case 32:
      return copy_row<32>(dst, src, n, stride);
    default:
      for (Py_ssize_t k = 0; k < n; ++k, src += stride, dst += itemsize)
        std::memcpy(dst, src, size_t(itemsize));
      return dst;
  }
}

// Element data of a non-contiguous, non-empty view in C order.
void copy_c_order(char* dst, const Py_buffer& v) {
  // Drop length-1 axes and merge axes that step evenly into each other.
  std::vector<Py_ssize_t> shape, strides;
  for (int i = 0; i < v.ndim; ++i) {
    if (v.shape[i] == 1) continue;
    if (!shape.empty() && strides.back() == v.strides[i] * v.shape[i]) {
      shape.back() *= v.shape[i];
      strides.back() = v.strides[i];
      continue;
    }
    shape.push_back(v.shape[i]);
    strides.push_back(v.strides[i]);
  }
  const Py_ssize_t itemsize = v.itemsize;
  const char* src = static_cast<const char*>(v.buf);
  if (shape.empty()) {
    std::memcpy(dst, src, size_t(itemsize));
    return;
  }
  const size_t inner = shape.size() - 1;
  const Py_ssize_t n = shape[inner], stride = strides[inner];
  std::vector<Py_ssize_t> index(inner, 0);
  for (;;) {
    dst = copy_row_any(dst, src, n, stride, itemsize);
    size_t d = inner;
    while (d > 0) {
      --d;
      src += strides[d];
      if (++index[d] < shape[d]) break;
      src -= strides[d] * shape[d];
      index[d] = 0;
      if (d == 0) return;
    }
    if (inner == 0) return;
  }
}

// Everything of the .npy image of the array behind `v` before its element
// data: magic, version 1.0, the header dict and its padding.  False when
// numpy itself must write the image (a dtype this writer does not cover, or
// a header only version 2.0 can hold).
bool npy_head(const Py_buffer& v, std::string& head) {
  std::string descr;
  if (!numeric_descr(v.format, v.itemsize, descr)) return false;

  bool c_contig, f_contig;
  contiguity(v, c_contig, f_contig);
  const bool fortran_order = !c_contig && f_contig;

  // The dict text numpy writes: keys sorted, repr of each value, then
  // spare room to grow the growth axis in place.
  std::string header;
  header.reserve(128 + size_t(v.ndim) * 22);
  header += "{'descr': '";
  header += descr;
  header += "', 'fortran_order': ";
  header += fortran_order ? "True" : "False";
  header += ", 'shape': (";
  for (int i = 0; i < v.ndim; ++i) {
    if (i) header += ", ";
    append_int(header, v.shape[i]);
  }
  if (v.ndim == 1) header += ',';
  header += "), }";
  if (v.ndim > 0) {
    std::string growth;
    append_int(growth, v.shape[fortran_order ? v.ndim - 1 : 0]);
    if (growth.size() < kGrowthDigits) header.append(kGrowthDigits - growth.size(), ' ');
  }

  // Version 1.0 with a two-byte length; pad with spaces and a newline so
  // the data starts on a 64-byte boundary (a full 64 when already aligned,
  // as numpy does).
  const size_t hlen = header.size() + 1;
  const size_t padlen = kAlign - ((kMagicLen + 2 + hlen) % kAlign);
  if (hlen + padlen > kMaxV1Header) return false;  // numpy picks 2.0
  const size_t field = hlen + padlen;
  head.assign(kMagic, 6);
  head += char(1);
  head += char(0);
  head += char(field & 0xff);
  head += char((field >> 8) & 0xff);
  head += header;
  head.append(padlen, ' ');
  head += '\n';
  return true;
}

// The element data's buffer of `obj`, when this writer covers it: a plain
// ndarray whose dtype carries no metadata (numpy warns that it is not
// saved; that is left to it).
bool array_buffer(nb::handle obj, Buffer& buf) {
  if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(g_ndarray)) return false;
  nb::object dtype = nb::steal(PyObject_GetAttr(obj.ptr(), g_dtype));
  if (!dtype.is_valid()) throw nb::python_error();
  nb::object metadata = nb::steal(PyObject_GetAttr(dtype.ptr(), g_metadata));
  if (!metadata.is_valid()) {
    PyErr_Clear();
  } else if (!metadata.is_none()) {
    return false;
  }
  if (PyObject_GetBuffer(obj.ptr(), &buf.view, PyBUF_RECORDS_RO) != 0) {
    // e.g. datetime arrays, which numpy does not export
    PyErr_Clear();
    return false;
  }
  buf.held = true;
  return true;
}

// The .npy image of `obj` as a bytes object, or None when numpy itself must
// write it (not a plain ndarray, or a dtype this writer does not cover).
nb::object npy_image(nb::handle obj) {
  Buffer buf;
  if (!array_buffer(obj, buf)) return nb::none();
  const Py_buffer& v = buf.view;
  std::string head_bytes;
  if (!npy_head(v, head_bytes)) return nb::none();
  bool c_contig, f_contig;
  contiguity(v, c_contig, f_contig);

  const size_t head = head_bytes.size();
  const Py_ssize_t nbytes = v.len;
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(head) + nbytes);
  if (out == nullptr) throw nb::python_error();
  nb::object result = nb::steal(out);
  char* p = PyBytes_AS_STRING(out);
  advise_huge_pages(p, Py_ssize_t(head) + nbytes);
  std::memcpy(p, head_bytes.data(), head);

  char* data = p + head;
  if (nbytes > 0) {
    auto copy = [&] {
      if (c_contig || f_contig)
        std::memcpy(data, v.buf, size_t(nbytes));
      else
        copy_c_order(data, v);
    };
    if (nbytes >= kReleaseGil) {
      Unlocked unlocked;
      copy();
    } else {
      copy();
    }
  }
  return result;
}

// What npy_image writes before the element data of a C-contiguous `obj`,
// as bytes; None where npy_image would return None, or the array is not
// C-contiguous (its element data is then not its memory as it lies).
bool c_order_head(nb::handle obj, Buffer& buf, std::string& head) {
  if (!array_buffer(obj, buf)) return false;
  bool c_contig, f_contig;
  contiguity(buf.view, c_contig, f_contig);
  return c_contig && npy_head(buf.view, head);
}

nb::object npy_header(nb::handle obj) {
  Buffer buf;
  std::string head;
  if (!c_order_head(obj, buf, head)) return nb::none();
  return nb::steal(PyBytes_FromStringAndSize(head.data(), Py_ssize_t(head.size())));
}

// npy_image in two steps, so that the memory is taken by the calling
// thread (its allocator's reused pages) while the copy runs in another:
// npy_blank gives the image of a C-contiguous `obj` with its element data
// not written yet (None where npy_header gives None); npy_fill writes that
// data from `obj` into such an image, without the GIL.  The image must not
// be used before npy_fill returned.
nb::object npy_blank(nb::handle obj) {
  Buffer buf;
  std::string head;
  if (!c_order_head(obj, buf, head)) return nb::none();
  const Py_ssize_t size = Py_ssize_t(head.size()) + buf.view.len;
  PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
  if (out == nullptr) throw nb::python_error();
  nb::object result = nb::steal(out);
  char* p = PyBytes_AS_STRING(out);
  advise_huge_pages(p, size);
  std::memcpy(p, head.data(), head.size());
  return result;
}

// Buffers kept for reuse (see kolvek.array_codec.Spares): a list whose
// items are bytes images and writable arrays.  An item is free when the
// list holds the only reference to it: nobody can read it or write it, so
// it may be written again.  Looked at and taken in one native call, with the
// GIL held: no other thread, and no signal handler of this one, can take
// the same item meanwhile.

// Whether the free item `item` is a buffer of `nbytes` bytes (an exact
// bytes object when `bytes_only`, else a writable C-contiguous one).
bool fits(PyObject* item, Py_ssize_t nbytes, bool bytes_only) {
  if (PyBytes_CheckExact(item)) return PyBytes_GET_SIZE(item) == nbytes;
  if (bytes_only || PyBytes_Check(item) || !PyObject_CheckBuffer(item)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(item, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool same = view.len == nbytes;
  PyBuffer_Release(&view);
  return same;
}

PyObject* take_free(nb::handle kept, Py_ssize_t nbytes, bool bytes_only) {
  if (!PyList_Check(kept.ptr())) throw nb::type_error("kept: a list");
  const Py_ssize_t count = PyList_GET_SIZE(kept.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(kept.ptr(), i);
    if (Py_REFCNT(item) == 1 && fits(item, nbytes, bytes_only)) return item;
  }
  return nullptr;
}

// A free item of `kept` holding `nbytes` bytes, or None.
nb::object free_buffer(nb::handle kept, Py_ssize_t nbytes) {
  PyObject* item = take_free(kept, nbytes, false);
  return item == nullptr ? nb::none() : nb::borrow(item);
}

// npy_blank's image of `obj` written into a free bytes item of `kept` of
// its size, or None (none fits, or npy_blank would give None).
nb::object npy_reblank(nb::handle kept, nb::handle obj) {
  Buffer buf;
  std::string head;
  if (!c_order_head(obj, buf, head)) return nb::none();
  PyObject* item = take_free(kept, Py_ssize_t(head.size()) + buf.view.len, true);
  if (item == nullptr) return nb::none();
  std::memcpy(PyBytes_AS_STRING(item), head.data(), head.size());
#if PY_VERSION_HEX < 0x030E0000
  // Its contents change: a hash kept from before is forgotten.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  reinterpret_cast<PyBytesObject*>(item)->ob_shash = -1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif
  return nb::borrow(item);
}

// Drops the free items of `kept` but the last `keep` of them; returns how
// many bytes they held.
Py_ssize_t drop_free(nb::handle kept, Py_ssize_t keep) {
  if (!PyList_Check(kept.ptr())) throw nb::type_error("kept: a list");
  Py_ssize_t dropped = 0;
  for (Py_ssize_t i = PyList_GET_SIZE(kept.ptr()); i-- > 0;) {
    PyObject* item = PyList_GET_ITEM(kept.ptr(), i);
    if (Py_REFCNT(item) != 1) continue;
    if (keep > 0) {
      --keep;
      continue;
    }
    if (PyBytes_Check(item)) dropped += PyBytes_GET_SIZE(item);
    else if (Py_buffer view; PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) == 0) {
      dropped += view.len;
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();
    }
    if (PySequence_DelItem(kept.ptr(), i) != 0) throw nb::python_error();
  }
  return dropped;
}

// Where npy_fill writes bytes [start, stop) of the element data of `obj`
// (stop -1: to the end; `stop` is made the end) into `image`, the image
// npy_blank made for it; `buf` holds `obj`'s buffer.
char* fill_target(nb::handle image, nb::handle obj, Buffer& buf, Py_ssize_t start,
                  Py_ssize_t& stop) {
  bool c_contig = false, f_contig = false;
  if (array_buffer(obj, buf)) contiguity(buf.view, c_contig, f_contig);
  if (!PyBytes_CheckExact(image.ptr()) || !c_contig ||
      PyBytes_GET_SIZE(image.ptr()) < buf.view.len)
    throw nb::value_error("npy_fill takes an image npy_blank made for the array");
  const Py_ssize_t total = buf.view.len;
  if (stop < 0) stop = total;
  if (start < 0 || start > stop || stop > total)
    throw nb::value_error("npy_fill: start and stop must lie within the element data");
  return PyBytes_AS_STRING(image.ptr()) + (PyBytes_GET_SIZE(image.ptr()) - total);
}

// Bytes [start, stop) of the element data only (stop -1: to the end), so
// that several threads can each write a part of one image.
void npy_fill(nb::handle image, nb::handle obj, Py_ssize_t start,
              Py_ssize_t stop) {
  Buffer buf;
  char* data = fill_target(image, obj, buf, start, stop);
  const Py_ssize_t nbytes = stop - start;
  const char* from = static_cast<const char*>(buf.view.buf) + start;
  if (nbytes >= kReleaseGil) {
    Unlocked unlocked;
    std::memcpy(data + start, from, size_t(nbytes));
  } else if (nbytes > 0) {
    std::memcpy(data + start, from, size_t(nbytes));
  }
}

// The item type of a native-order float64 ('d') or float32 ('f') buffer
// format, or 0.
char native_float(const char* fmt) {
  if (fmt == nullptr) return 0;
  if (*fmt == '@' || *fmt == '=' || *fmt == kNativeOrder) ++fmt;
  if ((fmt[0] == 'd' || fmt[0] == 'f') && fmt[1] == '\0') return fmt[0];
  return 0;
}

// A chart's float32 copy is written once and then read by the socket's
// write alone (and kept for the record), and its source values are read
// once: both go around the caches (stores that do, and the source fetched
// ahead with a hint to keep it out of them), which are left to the
// socket's buffers and to the interpreter's own data.  Megabytes streamed
// through them cost the script's code after the send more than the copy
// itself.  The stores also spare the read of each line before it is
// written.  The slice written is fenced before it is said to be made.
constexpr Py_ssize_t kFetchAhead = 1024;  // bytes

// Items [at, stop) of the `count` items of `from` into `to`.
void doubles_to_floats(const double* from, float* to, Py_ssize_t at, Py_ssize_t stop,
                       Py_ssize_t count) {
#if defined(__SSE2__)
  constexpr Py_ssize_t ahead = kFetchAhead / Py_ssize_t(sizeof(double));
  while (at < stop && (reinterpret_cast<std::uintptr_t>(to + at) & 15) != 0) {
    to[at] = static_cast<float>(from[at]);
    ++at;
  }
  for (; at + 4 <= stop; at += 4) {
    // One look ahead for each 64-byte line.
    if ((at & 7) == 0 && at + ahead < count)
      _mm_prefetch(reinterpret_cast<const char*>(from + at + ahead), _MM_HINT_NTA);
    const __m128 low = _mm_cvtpd_ps(_mm_loadu_pd(from + at));
    const __m128 high = _mm_cvtpd_ps(_mm_loadu_pd(from + at + 2));
    _mm_stream_ps(to + at, _mm_movelh_ps(low, high));
  }
#endif
  for (; at < stop; ++at) to[at] = static_cast<float>(from[at]);
}

void floats_to_floats(const float* from, float* to, Py_ssize_t at, Py_ssize_t stop,
                      Py_ssize_t count) {
#if defined(__SSE2__)
  constexpr Py_ssize_t ahead = kFetchAhead / Py_ssize_t(sizeof(float));
  while (at < stop && (reinterpret_cast<std::uintptr_t>(to + at) & 15) != 0) {
    to[at] = from[at];
    ++at;
  }
  for (; at + 4 <= stop; at += 4) {
    if ((at & 15) == 0 && at + ahead < count)
      _mm_prefetch(reinterpret_cast<const char*>(from + at + ahead), _MM_HINT_NTA);
    _mm_stream_ps(to + at, _mm_loadu_ps(from + at));
  }
#endif
  if (at < stop) std::memcpy(to + at, from + at, size_t(stop - at) * sizeof(float));
}

void fence_stores() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// A float32 copy of a one-dimensional float64 or float32 ndarray (native
// order, any stride), made front to back by a thread of its own, without
// the GIL, while the caller takes what is made: a chart's series written to
// the engine slice by slice as it is converted.  A double rounds to the
// nearest float (infinite beyond its range), as a message's float field
// rounds it.
class FloatCopy {
 public:
  // Converts `values` into `out` (a writable, C-contiguous buffer of as
  // many float32 values) from item `first` on: the caller made those
  // before.
  FloatCopy(nb::handle out, nb::handle values, Py_ssize_t first) {
    if (!array_buffer(values, src_) || src_.view.ndim != 1 ||
        native_float(src_.view.format) == 0)
      throw nb::value_error("FloatCopy takes a one-dimensional float64 or float32 ndarray");
    if (PyObject_GetBuffer(out.ptr(), &out_.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
      throw nb::python_error();
    out_.held = true;
    count_ = src_.view.shape[0];
    if (out_.view.len != count_ * Py_ssize_t(sizeof(float)))
      throw nb::value_error("FloatCopy: the copy must hold a float32 for each value");
    if (first < 0 || first > count_) throw nb::value_error("FloatCopy: first lies outside the values");
    made_ = first;
    thread_ = std::thread([this] { run(); });
  }
  FloatCopy(const FloatCopy&) = delete;
  FloatCopy& operator=(const FloatCopy&) = delete;
  // The buffers go with this object, after the thread: it only ever ends.
  ~FloatCopy() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until more than `done` bytes of the copy are made, or all;
  // returns how many are.
  Py_ssize_t wait(Py_ssize_t done) {
    Unlocked unlocked;
    return made_past(done);
  }

  // Writes the copy, seen by the caller as `image`, from byte `done` on to
  // the socket `fd` as it is made (see send_as_made); returns how many
  // bytes were written.
  Py_ssize_t send(int fd, Py_ssize_t done, nb::handle image) {
    const Py_ssize_t size = count_ * Py_ssize_t(sizeof(float));
    Buffer seen;
    if (PyObject_GetBuffer(image.ptr(), &seen.view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    seen.held = true;
    if (seen.view.buf != out_.view.buf || seen.view.len != size)
      throw nb::value_error("FloatCopy.send: the image is not the copy's");
    if (done < 0 || done > size) throw nb::value_error("FloatCopy.send: done lies outside the copy");
    return send_as_made(fd, static_cast<const char*>(out_.view.buf), done, size,
                        [this](Py_ssize_t d) { return made_past(d); });
  }

  // Waits until the copy is made, and its thread has ended.
  void join() {
    Unlocked unlocked;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Bytes made from the front, once more than `done` are (or all); the
  // caller holds no GIL.
  Py_ssize_t made_past(Py_ssize_t done) {
    std::unique_lock<std::mutex> lock(mutex_);
    made_changed_.wait(lock, [&] { return made_ * Py_ssize_t(sizeof(float)) > done || made_ == count_; });
    return made_ * Py_ssize_t(sizeof(float));
  }

  // The first slice is small, so that the caller may go on at once; later
  // ones grow, so that it is woken fewer times, but stay small enough that
  // the last one, written once the copy is done, costs little.
  static constexpr Py_ssize_t kFirstSlice = Py_ssize_t(1) << 14;
  static constexpr Py_ssize_t kLastSlice = Py_ssize_t(1) << 16;

  void run() {
    const char* from = static_cast<const char*>(src_.view.buf);
    const Py_ssize_t stride = src_.view.strides[0];
    const bool doubles = native_float(src_.view.format) == 'd';
    float* to = static_cast<float*>(out_.view.buf);
    // Items of their own type's alignment, back to back: read as such.
    const bool packed =
        stride == Py_ssize_t(doubles ? sizeof(double) : sizeof(float)) &&
        reinterpret_cast<std::uintptr_t>(from) % (doubles ? alignof(double) : alignof(float)) == 0 &&
        reinterpret_cast<std::uintptr_t>(to) % alignof(float) == 0;
    Py_ssize_t at = made_, step = kFirstSlice;
    while (at < count_) {
      const Py_ssize_t stop = std::min(count_, at + step);
      if (packed && doubles) {
        doubles_to_floats(reinterpret_cast<const double*>(from), to, at, stop, count_);
        fence_stores();
      } else if (packed) {
        floats_to_floats(reinterpret_cast<const float*>(from), to, at, stop, count_);
        fence_stores();
      } else if (doubles) {
        for (Py_ssize_t i = at; i < stop; ++i) {
          double v;
          std::memcpy(&v, from + i * stride, sizeof v);
          to[i] = static_cast<float>(v);
        }
      } else if (stride == Py_ssize_t(sizeof(float))) {
        std::memcpy(to + at, from + at * stride, size_t(stop - at) * sizeof(float));
      } else {
        for (Py_ssize_t i = at; i < stop; ++i) std::memcpy(to + i, from + i * stride, sizeof(float));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        made_ = stop;
      }
      made_changed_.notify_all();
      at = stop;
      step = std::min(2 * step, kLastSlice);
    }
  }

  Buffer src_, out_;
  Py_ssize_t count_ = 0;
  Py_ssize_t made_ = 0;  // items made, from the front
  std::mutex mutex_;
  std::condition_variable made_changed_;
  std::thread thread_;
};

// No thread could be started for a copy: the caller copies it itself.
struct NoThread : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes [start, stop) of an array's element data copied into the image
// npy_blank made for it, front to back in slices, by a thread of its own
// started by the constructor (one native call: a signal handler's exception
// cannot come between the start and the object that joins it), without the
// GIL, while the caller takes what is made.
class NpyCopy {
 public:
  NpyCopy(nb::handle image, nb::handle array, Py_ssize_t start, Py_ssize_t stop) {
    to_ = fill_target(image, array, src_, start, stop);
    image_ = nb::borrow(image);
    head_ = PyBytes_GET_SIZE(image.ptr()) - src_.view.len;
    made_ = start;
    stop_ = stop;
    // Nothing runs when the thread cannot be had: NoThread to the caller
    // (its own type, so that a RuntimeError a signal handler raises as
    // this returns is not taken for it), and the buffers go with the object.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      throw NoThread(e.what());
    }
  }
  NpyCopy(const NpyCopy&) = delete;
  NpyCopy& operator=(const NpyCopy&) = delete;
  // The buffers go with this object, after the thread: it only ever ends.
  ~NpyCopy() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the image is made past byte `done`, or up to the copy's
  // end; returns where what is made from the front ends.
  Py_ssize_t wait(Py_ssize_t done) {
    Unlocked unlocked;
    return made_past(done);
  }

  // Writes `image`, the image this copies into, from byte `done` on, up
  // to the copy's end, to the socket `fd` as it is made (see
  // send_as_made); returns how many bytes were written.  The image is the
  // caller's: a copy already joined (by the block of its call, an
  // exception cut its send short) has let go of its own, and is whole.
  Py_ssize_t send(int fd, Py_ssize_t done, nb::handle image) {
    Buffer seen;
    if (PyObject_GetBuffer(image.ptr(), &seen.view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    seen.held = true;
    const Py_ssize_t end = head_ + stop_;
    if ((image_.is_valid() && seen.view.buf != PyBytes_AS_STRING(image_.ptr())) ||
        seen.view.len < end)
      throw nb::value_error("NpyCopy.send: the image is not the copy's");
    if (done < 0 || done > end) throw nb::value_error("NpyCopy.send: done lies outside the copy");
    return send_as_made(fd, static_cast<const char*>(seen.view.buf), done, end,
                        [this](Py_ssize_t d) { return made_past(d); });
  }

  // Waits until the copy is made and its thread has ended; the array and
  // the image are let go.
  void join() {
    {
      Unlocked unlocked;
      if (thread_.joinable()) thread_.join();
    }
    if (src_.held) {
      PyBuffer_Release(&src_.view);
      src_.held = false;
    }
    image_.reset();
  }

 private:
  // Where what is made from the front ends, once past `done` (or up to
  // the copy's end); the caller holds no GIL.
  Py_ssize_t made_past(Py_ssize_t done) {
    std::unique_lock<std::mutex> lock(mutex_);
    made_changed_.wait(lock, [&] { return head_ + made_ > done || made_ == stop_; });
    return head_ + made_;
  }

  static constexpr Py_ssize_t kSlice = Py_ssize_t(2) << 20;

  void run() {
#if defined(__linux__)
    // What the tools show, cut to the 15 bytes a thread's name holds.
    pthread_setname_np(pthread_self(), "kolvek-array-co");
#endif
    const char* from = static_cast<const char*>(src_.view.buf);
    Py_ssize_t at = made_;
    while (at < stop_) {
      const Py_ssize_t next = std::min(stop_, at + kSlice);
      std::memcpy(to_ + at, from + at, size_t(next - at));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        made_ = next;
      }
      made_changed_.notify_all();
      at = next;
    }
  }

  Buffer src_;
  nb::object image_;
  char* to_ = nullptr;
  Py_ssize_t head_ = 0;
  Py_ssize_t made_ = 0;  // element data bytes made, from the front
  Py_ssize_t stop_ = 0;
  std::mutex mutex_;
  std::condition_variable made_changed_;
  std::thread thread_;
};

// The copies of one call, each joined on leaving its `with` block, by the
// native __exit__ itself: a signal handler's exception can come at the
// entry of any Python function, and so skip a join written in one.
class NpyCopies {
 public:
  // Keeps `copy` (an NpyCopy) and returns it.
  nb::object add(nb::object copy) {
    (void)nb::cast<NpyCopy&>(copy);
    copies_.push_back(copy);
    return copy;
  }

  void join() {
    for (auto& copy : copies_) nb::cast<NpyCopy&>(copy).join();
  }

 private:
  std::vector<nb::object> copies_;
};

}  // namespace

NB_MODULE(_array_codec, m) {
  nb::module_ numpy = nb::module_::import_("numpy");
  g_ndarray = nb::object(numpy.attr("ndarray")).release().ptr();
  g_dtype = PyUnicode_InternFromString("dtype");
  g_metadata = PyUnicode_InternFromString("metadata");
  if (!g_dtype || !g_metadata) throw nb::python_error();
  nb::module_ threading = nb::module_::import_("threading");
  g_current_thread = nb::object(threading.attr("current_thread")).release().ptr();
  g_daemon = PyUnicode_InternFromString("daemon");
  if (!g_daemon) throw nb::python_error();

  m.doc() = "Native .npy writer for kolvek.array_codec.";
  m.def("set_leak_warnings", &nb::set_leak_warnings, nb::arg("value"),
        "Whether objects still alive as the interpreter ends are reported "
        "(those a daemon thread holds are, for good).");
  nb::exception<NoThread>(m, "NoThread", PyExc_RuntimeError);
  m.def("npy_image", &npy_image, nb::arg("array").none(),
        "Return the .npy image of a native-order bool, integer, float or "
        "complex ndarray as bytes (what numpy.save writes with "
        "allow_pickle=False), or None when numpy must write it.");
  m.def("npy_blank", &npy_blank, nb::arg("array").none(),
        "Return the .npy image of a C-contiguous array with its element "
        "data not written yet (npy_fill writes it), or None.");
  m.def("npy_fill", &npy_fill, nb::arg("image"), nb::arg("array"),
        nb::arg("start") = 0, nb::arg("stop") = -1,
        "Write the element data of `array` (its bytes from `start` to "
        "`stop`, -1: the end) into the image npy_blank made for it, "
        "without the GIL.");
  m.def("free_buffer", &free_buffer, nb::arg("kept"), nb::arg("nbytes"),
        "Return an item of the list `kept` that only the list holds and whose "
        "buffer is `nbytes` long, or None.");
  m.def("npy_reblank", &npy_reblank, nb::arg("kept"), nb::arg("array"),
        "Return what npy_blank gives for `array`, written into a bytes item "
        "of the list `kept` that only the list holds and that has its size, "
        "or None.");
  m.def("drop_free", &drop_free, nb::arg("kept"), nb::arg("keep") = 0,
        "Drop the items of the list `kept` that only the list holds, but the "
        "last `keep` of them; return how many bytes they held.");
  m.def("npy_header", &npy_header, nb::arg("array").none(),
        "Return what npy_image writes before the element data of a "
        "C-contiguous array, or None.");
  nb::class_<FloatCopy>(m, "FloatCopy",
                        "A float32 copy of a one-dimensional float64 or float32 ndarray, "
                        "made by a thread of its own front to back.")
      .def(nb::init<nb::handle, nb::handle, Py_ssize_t>(), nb::arg("out"), nb::arg("values"),
           nb::arg("first") = 0,
           "Start converting `values` into `out` (a writable buffer of as many float32 "
           "values), from item `first` on.")
      .def("wait", &FloatCopy::wait, nb::arg("done"),
           "Wait until more than `done` bytes of the copy are made, or all; return how "
           "many are.")
      .def("send", &FloatCopy::send, nb::arg("fd"), nb::arg("done"), nb::arg("image"),
           "Write the copy (`image`: `out` as the caller sees it) from byte `done` on to "
           "the socket `fd` as it is made, without "
           "blocking, until all of it is out or the socket is full; return how many bytes "
           "were written (OSError when none could be).")
      .def("join", &FloatCopy::join, "Wait until the copy is made.");
  nb::class_<NpyCopy>(m, "NpyCopy",
                      "Bytes of an array's element data copied into the image npy_blank made "
                      "for it, front to back, by a thread of its own.")
      .def(nb::init<nb::handle, nb::handle, Py_ssize_t, Py_ssize_t>(), nb::arg("image"),
           nb::arg("array"), nb::arg("start") = 0, nb::arg("stop") = -1,
           "Start copying bytes `start` to `stop` (-1: the end) of the element data of "
           "`array` into `image`.")
      .def("wait", &NpyCopy::wait, nb::arg("done"),
           "Wait until the image is made past byte `done`, or up to the copy's end; "
           "return where what is made from the front ends.")
      .def("send", &NpyCopy::send, nb::arg("fd"), nb::arg("done"), nb::arg("image"),
           "Write `image` (the image copied into) from byte `done` on, up to the copy's "
           "end, to the socket "
           "`fd` as it is made, without blocking, until all of it is out or the socket "
           "is full; return how many bytes were written (OSError when none could be).")
      .def("join", &NpyCopy::join, "Wait until the copy is made.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](NpyCopy& copy, nb::args) { copy.join(); return false; });
  nb::class_<NpyCopies>(m, "NpyCopies", "The copies of one call, joined as its block is left.")
      .def(nb::init<>())
      .def("add", &NpyCopies::add, nb::arg("copy"), "Keep `copy` (an NpyCopy) and return it.")
      .def("join", &NpyCopies::join, "Wait until every copy is made.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](NpyCopies& copies, nb::args) { copies.join(); return false; });
}
