// One small frame to the engine in one write: the frame header, an
// envelope's wire form and the transform entries waiting beside it, joined
// on the stack.  A scene object moved in a loop sends such a frame on every
// step; joining and framing it in Python cost more than the write itself.
//
// Also the client's reading steps that must not be split: bytes taken off
// the socket and kept, a frame taken off the buffer and filed with the
// question it answers.  Python runs a signal handler between any two of
// its own steps, and a handler that raises would lose the bytes or the
// reply and leave every later answer paired with the wrong question; here
// each is done with no Python code run in between.
#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <Python.h>

namespace nb = nanobind;

namespace {

constexpr std::size_t kHeader = 5;  // little-endian u32 length, u8 flags
constexpr std::size_t kMost = 64 * 1024;
constexpr std::size_t kStack = 2048;

PyObject* writer_name() {
  static PyObject* name = PyUnicode_InternFromString("writer");  // kept for good
  if (name == nullptr) throw nb::python_error();
  return name;
}

// The thread whose frame is part-way out on the connection of `deferral`
// (its `writer`), 0 for none.
unsigned long writer_of(nb::handle deferral) {
  nb::object writer = nb::steal(PyObject_GetAttr(deferral.ptr(), writer_name()));
  if (!writer.is_valid()) throw nb::python_error();
  const unsigned long ident = PyLong_AsUnsignedLong(writer.ptr());
  if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return ident;
}

void set_writer(nb::handle deferral, unsigned long ident) {
  nb::object value = nb::steal(PyLong_FromUnsignedLong(ident));
  if (!value.is_valid() || PyObject_SetAttr(deferral.ptr(), writer_name(), value.ptr()) != 0)
    throw nb::python_error();
}

// Bytes of the frame not written (0: all of it), or -1 when the payload is
// over kMost and was not tried: the caller writes it the long way, or -2
// when another thread's frame is part-way out on this connection (nothing
// is written).  A full socket takes nothing (the whole frame is left); any
// other failure raises OSError.  When some of the frame is left, `writer`
// of `deferral` is set to this thread before returning: nothing here runs
// Python code or lets another thread run, so no other frame starts before
// the rest of this one, and a Ctrl-C that came meanwhile is seen by its
// handler only then, and held back until the rest is out.  The result is
// also appended to the list `taken`, when given, before returning: an
// exception a signal handler raises as the call returns then still finds
// what became of the frame.
Py_ssize_t send_frame(int fd, int flags, PyObject* message, PyObject* dict,
                      PyObject* deferral, PyObject* taken) {
  const unsigned long me = PyThread_get_thread_ident();
  if (deferral != Py_None) {
    const unsigned long writer = writer_of(deferral);
    if (writer != 0 && writer != me) return -2;
  }
  const std::size_t message_size = static_cast<std::size_t>(PyBytes_GET_SIZE(message));
  std::size_t size = message_size;
  if (dict != Py_None) {
    if (!PyDict_CheckExact(dict)) throw nb::type_error("transforms: a dict of bytes, or None");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyBytes_CheckExact(value)) throw nb::type_error("transforms: a dict of bytes, or None");
      size += static_cast<std::size_t>(PyBytes_GET_SIZE(value));
      if (size > kMost) return -1;
    }
  }
  if (size > kMost) return -1;
  const std::size_t total = size + kHeader;
  char stack[kStack];
  std::vector<char> heap;
  char* buf = stack;
  if (total > kStack) {
    heap.resize(total);
    buf = heap.data();
  }
  const std::uint32_t n = static_cast<std::uint32_t>(size);
  buf[0] = static_cast<char>(n & 0xff);
  buf[1] = static_cast<char>((n >> 8) & 0xff);
  buf[2] = static_cast<char>((n >> 16) & 0xff);
  buf[3] = static_cast<char>((n >> 24) & 0xff);
  buf[4] = static_cast<char>(flags & 0xff);
  char* at = buf + kHeader;
  std::memcpy(at, PyBytes_AS_STRING(message), message_size);
  at += message_size;
  if (dict != Py_None) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      const std::size_t len = static_cast<std::size_t>(PyBytes_GET_SIZE(value));
      std::memcpy(at, PyBytes_AS_STRING(value), len);
      at += len;
    }
  }
  ssize_t sent = ::send(fd, buf, total, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw nb::python_error();
    }
    sent = 0;
  }
  const std::size_t left = total - static_cast<std::size_t>(sent);
  if (left != 0 && deferral != Py_None) set_writer(deferral, me);
  if (taken != Py_None) {
    nb::object value = nb::steal(PyLong_FromSize_t(left));
    if (!value.is_valid() || PyList_Append(taken, value.ptr()) != 0) throw nb::python_error();
  }
  return static_cast<Py_ssize_t>(left);
}

// An int argument that fits a C int, or -1 with an exception set.
bool int_argument(PyObject* value, const char* name, int* out) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "send_frame(): %s must be an int", name);
    return false;
  }
  const long got = PyLong_AsLong(value);
  if (got == -1 && PyErr_Occurred()) return false;
  if (got < INT_MIN || got > INT_MAX) {
    PyErr_Format(PyExc_OverflowError, "send_frame(): %s out of range", name);
    return false;
  }
  *out = static_cast<int>(got);
  return true;
}

// `send_frame` as Python calls it, on every small update: a plain
// fast-call function, its arguments checked here, costs less per call
// than a bound function's general argument matching.
PyObject* send_frame_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 4 || nargs > 6) {
    PyErr_Format(PyExc_TypeError,
                 "send_frame() takes 4 to 6 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  int fd = 0, flags = 0;
  if (!int_argument(args[0], "fd", &fd) || !int_argument(args[1], "flags", &flags))
    return nullptr;
  if (!PyBytes_Check(args[2])) {
    PyErr_SetString(PyExc_TypeError, "send_frame(): message must be bytes");
    return nullptr;
  }
  PyObject* deferral = nargs > 4 ? args[4] : Py_None;
  PyObject* taken = nargs > 5 ? args[5] : Py_None;
  try {
    return PyLong_FromSsize_t(send_frame(fd, flags, args[2], args[3], deferral, taken));
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError
                                                                 : PyExc_RuntimeError,
                    e.what());
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// A float argument as `struct`'s "f" takes it: OverflowError when out of
// a float's range (or an int too large for a double).
bool float_argument(PyObject* value, unsigned char* out) {
  const double got = PyFloat_AsDouble(value);
  if (got == -1.0 && PyErr_Occurred()) return false;
  return PyFloat_Pack4(got, reinterpret_cast<char*>(out), 1) == 0;
}

// `template` (bytes) with its last 15 bytes, three (tag, 32-bit float)
// pairs, filled with x, y and z: a transform's map entry, made on every
// move without `struct`'s format walk.
PyObject* fill_vec3(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  constexpr Py_ssize_t kTail = 15;
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, "fill_vec3() takes 4 positional arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  PyObject* tmpl = args[0];
  if (!PyBytes_Check(tmpl) || PyBytes_GET_SIZE(tmpl) < kTail) {
    PyErr_SetString(PyExc_TypeError, "fill_vec3(): template must be bytes of 15 or more");
    return nullptr;
  }
  unsigned char values[12];
  for (int i = 0; i < 3; ++i)
    if (!float_argument(args[i + 1], values + 4 * i)) return nullptr;
  const Py_ssize_t size = PyBytes_GET_SIZE(tmpl);
  PyObject* out = PyBytes_FromStringAndSize(PyBytes_AS_STRING(tmpl), size);
  if (out == nullptr) return nullptr;
  unsigned char* at = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out)) + size - kTail;
  for (int i = 0; i < 3; ++i) std::memcpy(at + 5 * i + 1, values + 4 * i, 4);
  return out;
}

PyMethodDef fill_vec3_def = {
    "fill_vec3", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_vec3)),
    METH_FASTCALL,
    "fill_vec3(template, x, y, z)\n--\n\n"
    "A copy of the bytes `template`, whose last 15 bytes are three (tag, "
    "little-endian 32-bit float) pairs, with the floats set to x, y and z "
    "as struct's \"f\" packs them (OverflowError when out of range)."};

PyMethodDef send_frame_def = {
    "send_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(send_frame_call)),
    METH_FASTCALL,
    "send_frame(fd, flags, message, transforms, deferral=None, taken=None)\n--\n\n"
    "Write the frame of `message` (bytes) followed by the values of the "
    "dict `transforms` (bytes each, or None) to the socket `fd` without "
    "blocking; return how many bytes of the frame were not written, or "
    "-1 for a payload over 64 KiB, which is not tried, or -2 when "
    "`deferral.writer` names another thread (nothing is written).  When "
    "some of the frame is left, `deferral.writer` is set to this thread "
    "first.  The bytes left are also appended to the list `taken`, when "
    "given.  Arguments are positional."};

// Mark this thread as writing a frame on the connection of `deferral`:
// true when no other thread's frame is part-way out there.
bool claim(nb::handle deferral) {
  const unsigned long me = PyThread_get_thread_ident();
  const unsigned long writer = writer_of(deferral);
  if (writer != 0 && writer != me) return false;
  set_writer(deferral, me);
  return true;
}


// Append to the bytearray `buffer` what the socket `fd` has, up to `most`
// bytes, without blocking: the number appended, 0 at the end of the
// stream, -1 when nothing is there yet.  Other failures raise OSError and
// append nothing.
Py_ssize_t read_into(int fd, nb::handle buffer, Py_ssize_t most) {
  PyObject* buf = buffer.ptr();
  if (!PyByteArray_CheckExact(buf)) throw nb::type_error("buffer: a bytearray");
  if (most <= 0) throw nb::value_error("most: a positive number of bytes");
  static thread_local std::vector<char> scratch;
  if (scratch.size() < static_cast<std::size_t>(most)) scratch.resize(static_cast<std::size_t>(most));
  const ssize_t got = ::recv(fd, scratch.data(), static_cast<std::size_t>(most), MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
  }
  if (got == 0) return 0;
  const Py_ssize_t old = PyByteArray_GET_SIZE(buf);
  // Should the buffer not grow, the bytes read are lost with the
  // connection: the caller closes it on the error.
  if (PyByteArray_Resize(buf, old + got) != 0) throw nb::python_error();
  std::memcpy(PyByteArray_AS_STRING(buf) + old, scratch.data(), static_cast<std::size_t>(got));
  return static_cast<Py_ssize_t>(got);
}

PyObject* attr_name(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);  // kept for good
  if (name == nullptr) throw nb::python_error();
  return name;
}

// The first whole frame of the bytearray `buffer` (frames: u32 length,
// u8 flags, payload), taken off it and filed with the oldest question of
// the deque `pending` ([number, kind, abandoned] lists), all in one step:
//   2  it answers question `waiting_for`: (flags, payload) appended to
//      `got`, and (flags, payload, number) kept as `conn._answered` when
//      the question is an envelope's (kind "env"), for a caller cut short
//      before it took it;
//   1  filed otherwise: an envelope's reply nobody waits for any more
//      appended to `late` (to `late_errors` when it is an error), any
//      other dropped;
//   0  no whole frame is buffered;
//  -1  the header announces more than `max_reply` bytes;
//  -2  a whole frame came with no question pending.
// For -1 and -2 nothing is taken: the caller closes the connection.  The
// payload of an error frame is kept as `conn._last_said` (None for any
// other frame; an error frame has a flag of `error_flag`): the engine's
// reason, should it close the connection.
int take_frame(nb::handle conn, nb::handle buffer, nb::handle pending, nb::handle late,
               nb::handle late_errors, nb::handle got, long long waiting_for,
               Py_ssize_t max_reply, int error_flag) {
  static PyObject* last_said = attr_name("_last_said");
  static PyObject* answered = attr_name("_answered");
  static PyObject* popleft = attr_name("popleft");
  PyObject* buf = buffer.ptr();
  if (!PyByteArray_CheckExact(buf)) throw nb::type_error("buffer: a bytearray");
  if (!PyList_CheckExact(late.ptr()) || !PyList_CheckExact(late_errors.ptr()) ||
      !PyList_CheckExact(got.ptr()))
    throw nb::type_error("late, late_errors, got: lists");
  const Py_ssize_t have = PyByteArray_GET_SIZE(buf);
  if (have < static_cast<Py_ssize_t>(kHeader)) return 0;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(buf));
  const std::uint32_t length = std::uint32_t(at[0]) | (std::uint32_t(at[1]) << 8) |
                               (std::uint32_t(at[2]) << 16) | (std::uint32_t(at[3]) << 24);
  const int flags = at[4];
  if (static_cast<Py_ssize_t>(length) > max_reply) return -1;
  const Py_ssize_t end = static_cast<Py_ssize_t>(kHeader) + static_cast<Py_ssize_t>(length);
  if (have < end) return 0;
  const Py_ssize_t asked = PySequence_Size(pending.ptr());
  if (asked < 0) throw nb::python_error();
  if (asked == 0) return -2;
  // Everything that can fail is made first; what follows only files it.
  nb::object entry = nb::steal(PySequence_GetItem(pending.ptr(), 0));
  if (!entry.is_valid()) throw nb::python_error();
  if (!PyList_Check(entry.ptr()) || PyList_GET_SIZE(entry.ptr()) < 3)
    throw nb::type_error("pending: [number, kind, abandoned] lists");
  const long long number = PyLong_AsLongLong(PyList_GET_ITEM(entry.ptr(), 0));
  if (number == -1 && PyErr_Occurred()) throw nb::python_error();
  PyObject* kind = PyList_GET_ITEM(entry.ptr(), 1);
  const bool envelope = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "env") == 0;
  const int abandoned = PyObject_IsTrue(PyList_GET_ITEM(entry.ptr(), 2));
  if (abandoned < 0) throw nb::python_error();
  const bool mine = number == waiting_for;
  const bool error = (flags & error_flag) != 0;
  nb::object data = nb::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(at) + kHeader, static_cast<Py_ssize_t>(length)));
  if (!data.is_valid()) throw nb::python_error();
  nb::object reply, kept;
  if (mine) {
    reply = nb::steal(Py_BuildValue("(iO)", flags, data.ptr()));
    if (!reply.is_valid()) throw nb::python_error();
    if (envelope) {
      kept = nb::steal(Py_BuildValue("(iOL)", flags, data.ptr(), number));
      if (!kept.is_valid()) throw nb::python_error();
    }
  }
  // Off the buffer first: a buffer still viewed refuses it, before any
  // question is taken.
  if (PySequence_DelSlice(buf, 0, end) != 0) throw nb::python_error();
  nb::object taken = nb::steal(PyObject_CallMethodNoArgs(pending.ptr(), popleft));
  if (!taken.is_valid()) throw nb::python_error();
  if (PyObject_SetAttr(conn.ptr(), last_said, error ? data.ptr() : Py_None) != 0)
    throw nb::python_error();
  if (mine) {
    if (kept.is_valid() && PyObject_SetAttr(conn.ptr(), answered, kept.ptr()) != 0)
      throw nb::python_error();
    if (PyList_Append(got.ptr(), reply.ptr()) != 0) throw nb::python_error();
    return 2;
  }
  if (envelope && !abandoned) {
    if (PyList_Append(error ? late_errors.ptr() : late.ptr(), data.ptr()) != 0)
      throw nb::python_error();
  }
  return 1;
}

}  // namespace

NB_MODULE(_frame_send, m) {
  m.doc() = "One small frame in one write, the transform entries it carries, and reading steps that are not split, for kolvek's engine client.";
  {
    nb::object function = nb::steal(PyCFunction_NewEx(&send_frame_def, nullptr, m.attr("__name__").ptr()));
    if (!function.is_valid()) throw nb::python_error();
    m.attr("send_frame") = function;
    function = nb::steal(PyCFunction_NewEx(&fill_vec3_def, nullptr, m.attr("__name__").ptr()));
    if (!function.is_valid()) throw nb::python_error();
    m.attr("fill_vec3") = function;
  }
  m.def("claim", &claim, nb::arg("deferral"),
        "Set `deferral.writer` to this thread unless it names another; "
        "true when set.");
  m.def("read_into", &read_into, nb::arg("fd"), nb::arg("buffer"), nb::arg("most"),
        "Append to the bytearray `buffer` up to `most` bytes the socket `fd` "
        "has, without blocking, in one step: the number appended, 0 at the "
        "end of the stream, -1 when nothing is there yet.");
  m.def("take_frame", &take_frame, nb::arg("conn"), nb::arg("buffer"), nb::arg("pending"),
        nb::arg("late"), nb::arg("late_errors"), nb::arg("got"), nb::arg("waiting_for"),
        nb::arg("max_reply"), nb::arg("error_flag"),
        "Take the first whole frame off `buffer` and file it with the oldest "
        "question of `pending`, in one step; see the source for the codes.");
}
