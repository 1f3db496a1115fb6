// JSON text straight into Python objects: the fast parser's document walked
// by a builder of Python values, without the module's own values between.
#include "codec/json_decode.hpp"
#include "python/py_values.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardo::python {

namespace {

// Eight bytes at a time: the build's baseline does not vectorise a loop of bytes.
bool is_ascii(std::string_view v) {
  std::uint64_t any = 0;
  std::size_t at = 0;
  for (; v.size() - at >= 8; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, v.data() + at, 8);
    any |= word;
  }
  for (; at < v.size(); ++at) any |= static_cast<unsigned char>(v[at]);
  return (any & 0x8080808080808080ULL) == 0;
}

// A str made from UTF-8 that is not ASCII and that the parser has checked,
// in one allocation at its final width: Python's own decoder starts narrow, widens at the first
// wide character and shrinks the result at the end. The characters are
// first decoded into `units`, with room for one per byte.
PyObject* str_of_utf8(std::string_view v, std::vector<Py_UCS2>& units) {
  if (units.size() < v.size()) units.resize(v.size());
  const auto* in = reinterpret_cast<const unsigned char*>(v.data());
  const auto* end = in + v.size();
  Py_UCS2* out = units.data();
  unsigned all = 0;  // every character ORed: below 0x100 when all fit a byte
  while (in < end) {
    const unsigned lead = *in;
    unsigned c = 0;
    if (lead < 0x80) {
      c = lead;
      in += 1;
    } else if (lead < 0xE0) {
      c = ((lead & 0x1Fu) << 6) | (in[1] & 0x3Fu);
      in += 2;
    } else if (lead < 0xF0) {
      c = ((lead & 0x0Fu) << 12) | ((in[1] & 0x3Fu) << 6) | (in[2] & 0x3Fu);
      in += 3;
    } else {
      // Characters beyond U+FFFF are rare: Python's decoder makes those texts.
      return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr);
    }
    all |= c;
    *out++ = static_cast<Py_UCS2>(c);
  }
  const Py_ssize_t length = out - units.data();
  PyObject* text = PyUnicode_New(length, all < 0x100 ? 0xFF : 0xFFFF);
  if (text == nullptr) return nullptr;
  if (all < 0x100) {
    auto* bytes = PyUnicode_1BYTE_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) bytes[i] = static_cast<Py_UCS1>(units[static_cast<std::size_t>(i)]);
  } else {
    std::memcpy(PyUnicode_2BYTE_DATA(text), units.data(), static_cast<std::size_t>(length) * sizeof(Py_UCS2));
  }
  return text;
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
    // Most texts of a catalogue are ASCII: copied into a new str at once.
    if (is_ascii(v)) {
      PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(v.size()), 127);
      if (text == nullptr) throw py::error_already_set();
      std::memcpy(PyUnicode_1BYTE_DATA(text), v.data(), v.size());
      return py::reinterpret_steal<py::object>(text);
    }
    return made_value(str_of_utf8(v, units_));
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
  // Dicts grow as Python's own json.loads makes them: presizing needs a
  // private API and made no difference the measurements could show.
  py::object object(std::size_t /*size_hint*/) { return made_value(PyDict_New()); }
  // A repeated key keeps its first place and takes the last value: a dict's own rule.
  void member(py::object& object, std::string_view key, py::object&& item) {
    if (PyDict_SetItem(object.ptr(), intern(key).ptr(), item.ptr()) != 0) throw py::error_already_set();
  }
  void end_object(py::object& /*object*/) {}

 private:
  // The views point into the parser's buffers, which outlive one decoding.
  // The last two keys seen in a set picked by the key's length and a few of
  // its bytes are tried first: records repeat the same keys, and hashing
  // every key's bytes for the map costs more than comparing them.
  const py::object& intern(std::string_view key) {
    std::uint64_t mix = key.size();
    if (!key.empty()) {
      mix |= std::uint64_t{static_cast<unsigned char>(key.front())} << 16 |
             std::uint64_t{static_cast<unsigned char>(key[key.size() / 2])} << 24 |
             std::uint64_t{static_cast<unsigned char>(key.back())} << 32;
    }
    Recent* set = &recent_[2 * ((mix * 0x9E3779B97F4A7C15ULL) >> (64 - kSetBits))];
    if (set[0].key != nullptr && set[0].text == key) return *set[0].key;
    if (set[1].key != nullptr && set[1].text == key) {
      std::swap(set[0], set[1]);
      return *set[0].key;
    }
    auto [at, fresh] = keys_.try_emplace(key);
    if (fresh) at->second = string(key);
    set[1] = set[0];
    set[0] = Recent{at->first, &at->second};
    return at->second;
  }

  struct Recent {
    std::string_view text;
    const py::object* key = nullptr;  // the map's, which never moves its values
  };
  static constexpr unsigned kSetBits = 7;
  std::array<Recent, std::size_t{2} << kSetBits> recent_{};
  std::unordered_map<std::string_view, py::object> keys_;
  std::vector<Py_UCS2> units_;  // a non-ASCII text's characters on their way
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
