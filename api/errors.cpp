#include "api/errors.hpp"

#include <new>
#include <system_error>

#include "api/public.hpp"
#include "api/session.hpp"
#include "codec/json.hpp"

namespace vardo {

ErrorKind classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MissingParameter&) {
    return ErrorKind::MissingParameter;
  } catch (const ConversionError&) {
    return ErrorKind::Conversion;
  } catch (const ArgumentError&) {
    return ErrorKind::Argument;
  } catch (const HostTypeError&) {
    return ErrorKind::HostType;
  } catch (const AnswerError&) {
    return ErrorKind::Answer;
  } catch (const UnboundError&) {
    return ErrorKind::Unbound;
  } catch (const ModuleError&) {
    return ErrorKind::Module;
  } catch (const PanelError&) {
    return ErrorKind::Panel;
  } catch (const HttpError&) {
    return ErrorKind::Http;
  } catch (const SessionKeyError&) {
    return ErrorKind::SessionKey;
  } catch (const StoreUnavailable&) {
    return ErrorKind::Unavailable;
  } catch (const UsageError&) {
    return ErrorKind::Usage;
  } catch (const JsonDecodeError&) {
    return ErrorKind::Decode;
  } catch (const Json::parse_error&) {
    return ErrorKind::JsonParse;
  } catch (const Json::type_error&) {
    return ErrorKind::JsonType;
  } catch (const Json::out_of_range&) {
    return ErrorKind::JsonOutOfRange;
  } catch (const Json::invalid_iterator&) {
    return ErrorKind::JsonIterator;
  } catch (const Json::exception&) {
    return ErrorKind::JsonOther;
  } catch (const std::system_error&) {
    return ErrorKind::System;
  } catch (const std::bad_alloc&) {
    return ErrorKind::OutOfMemory;
  } catch (const std::exception&) {
    return ErrorKind::Other;
  } catch (...) {
    return ErrorKind::Unknown;
  }
}

void rethrow_host_failures() {
  const std::exception_ptr current = std::current_exception();
  if (!current) throw;  // not a C++ exception: a thread's forced unwind
  try {
    std::rethrow_exception(current);
  } catch (const StoreUnavailable&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {  // the caller's to turn into its result
  }
}

std::string_view to_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::MissingParameter: return "MissingParameter";
    case ErrorKind::Conversion: return "ConversionError";
    case ErrorKind::Argument: return "ArgumentError";
    case ErrorKind::HostType: return "HostTypeError";
    case ErrorKind::Answer: return "AnswerError";
    case ErrorKind::Unbound: return "UnboundError";
    case ErrorKind::Module: return "ModuleError";
    case ErrorKind::Panel: return "PanelError";
    case ErrorKind::Http: return "HttpError";
    case ErrorKind::SessionKey: return "SessionKeyError";
    case ErrorKind::Unavailable: return "StoreUnavailable";
    case ErrorKind::Usage: return "UsageError";
    case ErrorKind::Decode: return "JsonDecodeError";
    case ErrorKind::JsonParse: return "JsonParseError";
    case ErrorKind::JsonType: return "JsonTypeError";
    case ErrorKind::JsonOutOfRange: return "JsonOutOfRange";
    case ErrorKind::JsonIterator: return "JsonInvalidIterator";
    case ErrorKind::JsonOther: return "JsonError";
    case ErrorKind::System: return "OSError";
    case ErrorKind::OutOfMemory: return "MemoryError";
    case ErrorKind::Other: return "Exception";
    case ErrorKind::Unknown: return "unknown error";
  }
  return "unknown error";
}

}  // namespace vardo
