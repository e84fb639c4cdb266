// One small frame to the engine in one write: the frame header, an
// envelope's wire form and the transform entries waiting beside it, joined
// on the stack.  A scene object moved in a loop sends such a frame on every
// step; joining and framing it in Python cost more than the write itself.
#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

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

}  // namespace

NB_MODULE(_frame_send, m) {
  m.doc() = "One small frame in one write, and the transform entries it carries, for kolvek's send path.";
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
}
