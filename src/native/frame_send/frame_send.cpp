// One small frame to the engine in one write: the frame header, an
// envelope's wire form and the transform entries waiting beside it, joined
// on the stack.  A scene object moved in a loop sends such a frame on every
// step; joining and framing it in Python cost more than the write itself.
#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <cerrno>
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
Py_ssize_t send_frame(int fd, int flags, nb::bytes message, nb::handle transforms,
                      nb::handle deferral, nb::handle taken) {
  const unsigned long me = PyThread_get_thread_ident();
  if (!deferral.is_none()) {
    const unsigned long writer = writer_of(deferral);
    if (writer != 0 && writer != me) return -2;
  }
  PyObject* dict = transforms.ptr();
  std::size_t size = message.size();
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
  std::memcpy(at, message.c_str(), message.size());
  at += message.size();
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
  if (left != 0 && !deferral.is_none()) set_writer(deferral, me);
  if (!taken.is_none()) {
    nb::object value = nb::steal(PyLong_FromSize_t(left));
    if (!value.is_valid() || PyList_Append(taken.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return static_cast<Py_ssize_t>(left);
}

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
  m.doc() = "One small frame in one write, for kolvek's engine client.";
  m.def("send_frame", &send_frame, nb::arg("fd"), nb::arg("flags"), nb::arg("message"),
        nb::arg("transforms").none(), nb::arg("deferral").none() = nb::none(),
        nb::arg("taken").none() = nb::none(),
        "Write the frame of `message` (bytes) followed by the values of the "
        "dict `transforms` (bytes each, or None) to the socket `fd` without "
        "blocking; return how many bytes of the frame were not written, or "
        "-1 for a payload over 64 KiB, which is not tried, or -2 when "
        "`deferral.writer` names another thread (nothing is written).  When "
        "some of the frame is left, `deferral.writer` is set to this thread "
        "first.  The bytes left are also appended to the list `taken`, when "
        "given.");
  m.def("claim", &claim, nb::arg("deferral"),
        "Set `deferral.writer` to this thread unless it names another; "
        "true when set.");
}
