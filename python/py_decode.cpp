// JSON text straight into Python objects: the fast parser's document walked
// by a builder of Python values, without the module's own values between.
#include "codec/json_decode.hpp"
#include "python/py_values.hpp"

#include <array>
#include <cstring>
#include <unordered_map>

namespace vardo::python {

namespace {

bool is_ascii(std::string_view v) {
  unsigned char any = 0;
  for (const char c : v) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The cyclic garbage collector held off while a document's containers are
// made: they hold no cycles, and a catalogue's thousands of new dicts would
// otherwise start several collections that walk the whole heap.
class CollectorPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
#else
  CollectorPause() = default;
#endif
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_ = false;
};

py::object made_value(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Keys repeat across the records of a list (a catalogue has thousands of
// records with the same few keys): each distinct key becomes one str, as
// json.loads does.
class PythonBuilder {
 public:
  using Value = py::object;
  py::object null() { return py::none(); }
  py::object boolean(bool v) { return py::bool_(v); }
  py::object int64(std::int64_t v) { return made_value(PyLong_FromLongLong(v)); }
  py::object uint64(std::uint64_t v) { return made_value(PyLong_FromUnsignedLongLong(v)); }
  py::object real(double v) { return made_value(PyFloat_FromDouble(v)); }
  py::object string(std::string_view v) {
    // Most texts of a catalogue are ASCII: copied into a new str at once,
    // without the decoder's own scan and resizing. The parser has checked
    // that the rest is UTF-8.
    const auto size = static_cast<Py_ssize_t>(v.size());
    if (is_ascii(v)) {
      PyObject* text = PyUnicode_New(size, 127);
      if (text == nullptr) throw py::error_already_set();
      std::memcpy(PyUnicode_1BYTE_DATA(text), v.data(), v.size());
      return py::reinterpret_steal<py::object>(text);
    }
    return made_value(PyUnicode_DecodeUTF8(v.data(), size, nullptr));
  }
  // Made at its size and filled in place; an array longer than the parser
  // counts grows as items come.
  py::object array(std::size_t size_hint) {
    return made_value(PyList_New(size_hint < json_detail::kSizeHintLimit ? static_cast<Py_ssize_t>(size_hint) : 0));
  }
  void push(py::object& array, std::size_t index, py::object&& item) {
    if (static_cast<Py_ssize_t>(index) < PyList_GET_SIZE(array.ptr())) {
      PyList_SET_ITEM(array.ptr(), static_cast<Py_ssize_t>(index), item.release().ptr());
      return;
    }
    if (PyList_Append(array.ptr(), item.ptr()) != 0) throw py::error_already_set();
  }
  // Made at its size: a catalogue record's eight keys would otherwise make
  // every dict grow once, a new table and every key placed again.
  py::object object(std::size_t size_hint) {
#if PY_VERSION_HEX < 0x030D0000
    if (size_hint > 5 && size_hint < json_detail::kSizeHintLimit)
      return made_value(_PyDict_NewPresized(static_cast<Py_ssize_t>(size_hint)));
#endif
    (void)size_hint;
    return made_value(PyDict_New());
  }
  // A repeated key keeps its first place and takes the last value: a dict's own rule.
  void member(py::object& object, std::string_view key, py::object&& item) {
    if (PyDict_SetItem(object.ptr(), intern(key).ptr(), item.ptr()) != 0) throw py::error_already_set();
  }
  void end_object(py::object& /*object*/) {}

 private:
  // The views point into the parser's buffers, which outlive one decoding.
  // The last key seen at each of a few places picked by its length and end
  // bytes is tried first: records repeat the same keys, and hashing every
  // key's bytes for the map costs more than comparing them.
  const py::object& intern(std::string_view key) {
    const std::size_t ends =
        key.empty() ? 0
                    : std::size_t{static_cast<unsigned char>(key.front())} * 3 + static_cast<unsigned char>(key.back());
    const std::size_t place = (key.size() * 7 + ends) % kRecent;
    Recent& recent = recent_[place];
    if (recent.key != nullptr && recent.text == key) return *recent.key;
    auto [at, fresh] = keys_.try_emplace(key);
    if (fresh) at->second = string(key);
    recent = Recent{at->first, &at->second};
    return at->second;
  }

  struct Recent {
    std::string_view text;
    const py::object* key = nullptr;  // the map's, which never moves its values
  };
  static constexpr std::size_t kRecent = 64;
  std::array<Recent, kRecent> recent_{};
  std::unordered_map<std::string_view, py::object> keys_;
};

}  // namespace

py::object loads_to_python(std::string_view text, std::size_t capacity) {
  PythonBuilder builder;
  const CollectorPause pause;
  // The exact decoder's rare cases (integers beyond 64 bits) go through the
  // module's values.
  return json_detail::decode_with(text, capacity, builder, [](Json&& value) { return to_python(value); });
}

}  // namespace vardo::python
