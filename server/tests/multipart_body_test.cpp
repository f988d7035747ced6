// The parts of a "multipart/form-data" body as the front end splits them,
// the body fed whole and byte by byte.
#include "server/http/multipart_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenlo::server {
namespace {

// What the parser made of a body: "name|filename=data" for each part, and
// whether it was read to its closing boundary.
struct Parsed {
  std::vector<std::string> parts;
  bool complete = false;
};

// Feeds the body to the parser in slices of `piece` bytes and collects what the two handlers
// receive. Data goes to the part announced last, so the result also depends on each part coming
// before its data. `piece` must not be zero, or the loop would never advance.
Parsed parse(const std::string& body, size_t piece) {
  Parsed parsed;
  PartHandler on_part = [&parsed](const FormPart& part) {
    parsed.parts.push_back(part.name + "|" + part.filename + "=");
    return true;
  };
  DataHandler on_data = [&parsed](const char* data, size_t size) {
    // Data before the first part has no entry to go to, and back() on an empty vector is
    // undefined, so the read is refused instead.
    if (parsed.parts.empty()) return false;
    parsed.parts.back().append(data, size);
    return true;
  };
  StreamedBody streamed = streamed_form("multipart/form-data; boundary=XyZ", [&](const DataHandler& raw) {
    for (size_t at = 0; at < body.size(); at += piece) {
      // The last slice is shortened to what remains: 10 bytes in pieces of 3 go as 3, 3, 3 and 1.
      // A refusal ends the feeding at once.
      if (!raw(body.data() + at, std::min(piece, body.size() - at))) return false;
    }
    return true;
  });
  EXPECT_TRUE(streamed.multipart);
  parsed.complete = streamed.parts(on_part, on_data);
  return parsed;
}

// The file's data holds a line break and "--X", the start of a delimiter that then breaks off.
// Those bytes have to come out as data, even when they arrive one at a time.
TEST(MultipartBodyTest, PartsAreSplitWhateverPiecesTheBodyComesIn) {
  const std::string disposition = "Content-Disposition: form-data; name=";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> parts;
    bool complete;
  } cases[] = {
      {"a field and a file",
       "--XyZ\r\n" + disposition + "\"token\"\r\n\r\ntok\r\n--XyZ\r\n" + disposition +
           "\"archive\"; filename=\"p.zip\"\r\nContent-Type: application/zip\r\n\r\nPK\r\n--X\r\nyZ\r\n--XyZ--\r\n",
       {"token|=tok", "archive|p.zip=PK\r\n--X\r\nyZ"},
       true},
      {"an empty part and a preamble", "preamble\r\n--XyZ\r\n" + disposition + "\"a\"\r\n\r\n\r\n--XyZ--", {"a|="}, true},
      {"unquoted names, spaces after the boundary",
       "--XyZ  \r\n" + disposition + "entry\r\n\r\nmain.py\r\n--XyZ--\r\n", {"entry|=main.py"}, true},
      {"a body cut before its closing boundary", "--XyZ\r\n" + disposition + "\"a\"\r\n\r\nvalue", {}, false},
      {"no boundary at all", "just text", {}, false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, c.body.size()}) {
      Parsed parsed = parse(c.body, piece);
      EXPECT_EQ(parsed.complete, c.complete) << c.name << " in pieces of " << piece;
      // The empty lists of the incomplete cases are no expectation. What was handed over before
      // the cut is left unchecked.
      if (c.complete) {
        EXPECT_EQ(parsed.parts, c.parts) << c.name << " in pieces of " << piece;
      }
    }
  }
}

TEST(MultipartBodyTest, AHandlerThatRefusesStopsTheRead) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--\r\n";
  size_t fed = 0;
  StreamedBody streamed = streamed_form("multipart/form-data; boundary=\"XyZ\"", [&](const DataHandler& raw) {
    for (char c : body) {
      // Counted before the parser answers, so the byte that brought the refusal is included. A
      // count below the body's size shows that the feeder stopped early.
      ++fed;
      if (!raw(&c, 1)) return false;
    }
    return true;
  });
  EXPECT_FALSE(streamed.parts([](const FormPart&) { return false; }, [](const char*, size_t) { return true; }));
  EXPECT_LT(fed, body.size());
}

// The media type matches in either case, other parameters are passed over, and a quoted boundary
// may hold a space.
TEST(MultipartBodyTest, TheBoundaryComesFromAFormsContentTypeOnly) {
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(form_boundary("application/json"), std::nullopt);
  EXPECT_EQ(form_boundary("multipart/form-data"), std::nullopt);
  EXPECT_FALSE(streamed_form("application/json", [](const DataHandler&) { return true; }).multipart);
}

}  // namespace
}  // namespace brenlo::server
