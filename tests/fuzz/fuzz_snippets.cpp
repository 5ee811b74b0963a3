// The snippets file: any bytes load (bad lines skipped), and every snippet read composes into a
// line that reads back as the same snippet, byte for byte.
#include "fuzz_target.hpp"
#include "snippets.hpp"

void fuzzOne(std::string_view data) {
    const std::string path = fuzz::workDir() + "/.velmoranyorn/snippets.jsonl";
    fuzz::put(path, data);
    auto list = snippets::loadFromPath(path);
    if (!list) return;
    if (list->size() > snippets::kMaxLoaded) fuzz::broken("more snippets than the load limit");
    for (const auto& s : *list) {
        std::string line = snippets::composeLine(s.ts, s.source, s.text);
        if (line.empty() || line.back() != '\n') fuzz::broken("a composed line lacks its line feed");
        line.pop_back();
        auto back = snippets::parseLine(line);
        if (!back) fuzz::broken("a composed line does not parse");
        if (back->ts != s.ts || back->source != s.source || back->text != s.text)
            fuzz::broken("a snippet does not read back as itself");
    }
    (void)snippets::lastTextOf(path);
}
