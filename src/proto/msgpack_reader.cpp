/*
 * Decodes MessagePack from a byte range that Reader holds as two pointers, advancing p_ past each
 * value it consumes. Each reading method returns false on failure after recording a Fail kind and
 * its details, and error() later turns that record into one Error. Integer reads accept unsigned,
 * signed and nil forms widened to 64 bits, byte reads accept str, bin and nil, and records may be
 * maps or arrays. skip walks any value without recursion, rawValue uses it to slice out one
 * value's bytes, and ReadEnvelope combines these to read the outer record while leaving its
 * content unparsed.
 */
#include "proto/msgpack_reader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "proto/proto.h"

namespace corvale::proto::detail {

// Only Eof and UnexpectedEof carry an error kind, so callers can tell a clean end from truncated
// input. The other failures become formatted text with no kind, cut to fit the 96-byte buffer by
// snprintf. Since fail_ starts as Eof, a reader that never failed reports EOF.
Error Reader::error() const {
  char buf[96];
  switch (fail_) {
    case Fail::Eof:
      return Error("EOF", kEOF);
    case Fail::UnexpectedEof:
      return Error("unexpected EOF", kUnexpectedEOF);
    case Fail::BadCode:
      std::snprintf(buf, sizeof buf, "unexpected type code 0x%02x for %s", badCode_, what_);
      return Error(buf);
    case Fail::InvalidCode:
      std::snprintf(buf, sizeof buf, "invalid type code 0x%02x", badCode_);
      return Error(buf);
    case Fail::ArrayLength:
      std::snprintf(buf, sizeof buf, "array of %u elements for a record of %zu fields",
                    static_cast<unsigned>(arrayLen_), fields_);
      return Error(buf);
  }
  // Reached only if fail_ holds a value outside the enum.
  return Error("EOF", kEOF);
}

// The end of input where a value starts is a plain end; inside a value it is
// an unexpected one.
bool Reader::code(std::uint8_t& c) {
  if (p_ == end_) return fail(Fail::Eof);
  c = *p_++;
  return true;
}

bool Reader::take(std::size_t n, const std::uint8_t*& out) {
  // Compares against the bytes left instead of forming p_ + n, so a declared length far past the
  // end fails with UnexpectedEof and leaves p_ where it was.
  if (static_cast<std::size_t>(end_ - p_) < n) return fail(Fail::UnexpectedEof);
  out = p_;
  p_ += n;
  return true;
}

// For example, the bytes 0x01 0x2c read with width 2 give 0x012c = 300.
bool Reader::bigEndian(int width, std::uint64_t& v) {
  const std::uint8_t* b;
  if (!take(static_cast<std::size_t>(width), b)) return false;
  v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
  return true;
}

bool Reader::unsignedValue(std::uint64_t& v) {
  std::uint8_t c;
  if (!code(c)) return false;
  if (c <= 0x7f) {
    v = c;
    return true;
  }
  // Negative fixint: sign-extends the code byte itself, so 0xff becomes -1, stored as
  // 0xffffffffffffffff.
  if (c >= 0xe0) {
    v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(c)));
    return true;
  }
  switch (c) {
    // Nil reads as zero.
    case 0xc0:
      v = 0;
      return true;
    case 0xcc:
      return bigEndian(1, v);
    case 0xcd:
      return bigEndian(2, v);
    case 0xce:
      return bigEndian(4, v);
    case 0xcf:
      return bigEndian(8, v);
    // int8 to int32 are read raw and then sign-extended: 0xd0 0x80 gives -128, stored as
    // 0xffffffffffffff80.
    case 0xd0:
      if (!bigEndian(1, v)) return false;
      v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(v)));
      return true;
    case 0xd1:
      if (!bigEndian(2, v)) return false;
      v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(v)));
      return true;
    case 0xd2:
      if (!bigEndian(4, v)) return false;
      v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
      return true;
    // int64, like uint64, already holds the full 64-bit pattern, so it needs no extension.
    case 0xd3:
      return bigEndian(8, v);
    // Floats, booleans, strings and containers are refused, with the expected kind named in the
    // message.
    default:
      return badCode(c, "an unsigned integer");
  }
}

bool Reader::bytesValue(View& v, bool& isNil, const char* what) {
  std::uint8_t c;
  if (!code(c)) return false;
  // Cleared first so that every non-nil result reports false.
  isNil = false;
  std::uint64_t n;
  if (c >= 0xa0 && c <= 0xbf) {
    n = c & 0x1f;
  } else {
    switch (c) {
      case 0xc0:
        isNil = true;
        v = {};
        return true;
      // Each str and bin header of the same width is handled alike, which is what lets text and
      // bytes stand in for each other.
      case 0xd9:
      case 0xc4:
        if (!bigEndian(1, n)) return false;
        break;
      case 0xda:
      case 0xc5:
        if (!bigEndian(2, n)) return false;
        break;
      case 0xdb:
      case 0xc6:
        if (!bigEndian(4, n)) return false;
        break;
      default:
        return badCode(c, what);
    }
  }
  const std::uint8_t* b;
  // The view points into the input and copies nothing; a length of up to 2^32-1 that runs past the
  // end fails here.
  if (!take(n, b)) return false;
  v = View(b, n);
  return true;
}

bool Reader::key(View& v) {
  bool nil;
  // The nil flag is dropped, so a nil key reads as the empty key.
  return bytesValue(v, nil, "a map key");
}

bool Reader::skip() {
  // Iterative, so deeply nested values cannot exhaust the stack. Every value
  // takes at least one byte, so more pending values than bytes left can only
  // end at the end of input: clamping keeps the count small without changing
  // where that happens.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    std::uint8_t c;
    if (!code(c)) return false;
    std::uint64_t n = 0;      // payload bytes to step over
    std::uint64_t items = 0;  // nested values that follow
    if (c <= 0x7f || c >= 0xe0) {
      // fixint
    } else if (c <= 0x8f) {
      // A fixmap's count is of entries, and each entry is a key value plus a value, hence twice
      // the count.
      items = 2u * (c & 0x0f);
    } else if (c <= 0x9f) {
      items = c & 0x0f;
    } else if (c <= 0xbf) {
      n = c & 0x1f;
    } else {
      std::uint64_t len;
      switch (c) {
        // Nil, false and true are complete in their code byte.
        case 0xc0:
        case 0xc2:
        case 0xc3:
          break;
        // 0xc1 is never used by MessagePack, so it is reported as invalid rather than as
        // unexpected.
        case 0xc1:
          badCode_ = c;
          return fail(Fail::InvalidCode);
        case 0xc4:
        case 0xd9:
          if (!bigEndian(1, n)) return false;
          break;
        case 0xc5:
        case 0xda:
          if (!bigEndian(2, n)) return false;
          break;
        case 0xc6:
        case 0xdb:
          if (!bigEndian(4, n)) return false;
          break;
        case 0xc7:  // ext 8/16/32: length, then a type byte and the data
          if (!bigEndian(1, len)) return false;
          n = len + 1;
          break;
        case 0xc8:
          if (!bigEndian(2, len)) return false;
          n = len + 1;
          break;
        case 0xc9:
          if (!bigEndian(4, len)) return false;
          n = len + 1;
          break;
        // float32 and float64 have fixed payloads.
        case 0xca:
          n = 4;
          break;
        case 0xcb:
          n = 8;
          break;
        case 0xcc:
        case 0xd0:
          n = 1;
          break;
        case 0xcd:
        case 0xd1:
          n = 2;
          break;
        case 0xce:
        case 0xd2:
          n = 4;
          break;
        case 0xcf:
        case 0xd3:
          n = 8;
          break;
        case 0xd4:  // fixext 1/2/4/8/16: a type byte and the data
          n = 2;
          break;
        case 0xd5:
          n = 3;
          break;
        case 0xd6:
          n = 5;
          break;
        case 0xd7:
          n = 9;
          break;
        case 0xd8:
          n = 17;
          break;
        case 0xdc:
          if (!bigEndian(2, items)) return false;
          break;
        case 0xdd:
          if (!bigEndian(4, items)) return false;
          break;
        // Map counts are doubled for the same key-plus-value reason as fixmap.
        case 0xde:
          if (!bigEndian(2, items)) return false;
          items *= 2;
          break;
        case 0xdf:
          if (!bigEndian(4, items)) return false;
          items *= 2;
          break;
      }
    }
    const std::uint8_t* b;
    // Ext lengths add one for the type byte; even 0xffffffff + 1 fits in 64 bits.
    if (n > 0 && !take(n, b)) return false;
    const auto left = static_cast<std::uint64_t>(end_ - p_);
    // For example, an array32 header claiming 4,000,000,000 elements with 3 bytes left leaves
    // pending at 4, not at billions.
    pending = std::min(pending + items, left + 1);
  }
  return true;
}

bool Reader::rawValue(View& v) {
  // Nil is consumed here, so it yields an empty view rather than the one-byte slice that skip
  // would give.
  if (peekNil()) {
    ++p_;
    v = {};
    return true;
  }
  const std::uint8_t* start = p_;
  if (!skip()) return false;
  // The view spans header and payload: a fixarray of two fixints gives 3 bytes.
  v = View(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::recordHeader(std::size_t nfields, Shape& shape, std::uint32_t& count) {
  std::uint8_t c;
  if (!code(c)) return false;
  std::uint64_t n;
  if (c >= 0x80 && c <= 0x8f) {
    shape = Shape::Map;
    n = c & 0x0f;
  } else if (c >= 0x90 && c <= 0x9f) {
    shape = Shape::Array;
    n = c & 0x0f;
  } else if (c == 0xde || c == 0xdf) {
    shape = Shape::Map;
    if (!bigEndian(c == 0xde ? 2 : 4, n)) return false;
  } else if (c == 0xdc || c == 0xdd) {
    shape = Shape::Array;
    if (!bigEndian(c == 0xdc ? 2 : 4, n)) return false;
  } else {
    return badCode(c, "a record");
  }
  // map32 and array32 counts are at most 2^32-1, so narrowing to 32 bits loses nothing.
  count = static_cast<std::uint32_t>(n);
  // Arrays are positional, so they must match the field count exactly; an empty array stands for
  // all defaults. Maps may carry any number of entries.
  if (shape == Shape::Array && n != 0 && n != nfields) {
    arrayLen_ = count;
    fields_ = nfields;
    return fail(Fail::ArrayLength);
  }
  return true;
}

bool ReadEnvelope(Reader& r, Envelope& e) {
  // Reset first, so that a nil or empty envelope, or a failed read, leaves both views empty.
  e = {};
  // A nil envelope is one with an empty name.
  if (r.peekNil()) {
    r.skipByte();
    return true;
  }
  Reader::Shape shape;
  std::uint32_t count;
  if (!r.recordHeader(2, shape, count)) return false;
  bool nil;
  if (shape == Reader::Shape::Array) {
    if (count == 0) return true;
    // Array form: the name comes first, then the content kept as raw bytes.
    return r.bytesValue(e.t, nil, "text") && r.rawValue(e.c);
  }
  // In a map, a repeated key overwrites the earlier view, and keys other than "t" and "c" are
  // skipped.
  for (std::uint32_t i = 0; i < count; ++i) {
    View k;
    if (!r.key(k)) return false;
    bool ok;
    if (KeyIs(k, "t")) {
      ok = r.bytesValue(e.t, nil, "text");
    } else if (KeyIs(k, "c")) {
      ok = r.rawValue(e.c);
    } else {
      ok = r.skip();
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvale::proto::detail
