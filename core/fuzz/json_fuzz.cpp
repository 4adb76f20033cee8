// Feeds arbitrary bytes to the JSON reader and its getters, and checks that every text quoted by
// json_quote reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    static JsonReader reader;
    bool valid = json_parse(&reader, text.data());
    static const char* const kKeys[] = {"type", "id", "name", "text", "size", "ok", "a", "", "b"};
    char out[64];
    for (const char* key : kKeys) {
        json_get_string(&reader, key, out, sizeof out);
        json_get_string(&reader, key, out, 1);
        json_get_int(&reader, key, -1);
        json_get_true(&reader, key);
    }
    if (valid) {
        if (reader.count < 1 || reader.count > kJsonMaxTokens || reader.tokens[0].type != '{') {
            abort();
        }
        // A key taken from the document itself exercises the match path.
        if (reader.count > 2 && reader.tokens[1].type == '"') {
            const JsonToken& k = reader.tokens[1];
            size_t n = k.end - k.start - 2;
            if (n < 32) {
                char key[32];
                memcpy(key, text.data() + k.start + 1, n);
                key[n] = '\0';
                static char big[1 << 16];
                json_get_string(&reader, key, big, sizeof big);
                json_get_int(&reader, key, 0);
            }
        }
    }

    // Round trip: any NUL-free text survives quoting and reading back.
    JsonQuoted quoted(json_quote(text.data()));
    if (!quoted) return 0;
    size_t qlen = strlen(quoted.get());
    std::vector<char> doc(qlen + 8);
    memcpy(doc.data(), "{\"v\":", 5);
    memcpy(doc.data() + 5, quoted.get(), qlen);
    memcpy(doc.data() + 5 + qlen, "}", 2);
    static JsonReader rt;
    if (!json_parse(&rt, doc.data())) abort();
    std::vector<char> back(strlen(text.data()) + 1);
    if (!json_get_string(&rt, "v", back.data(), back.size())) abort();
    if (strcmp(back.data(), text.data()) != 0) abort();
    return 0;
}
