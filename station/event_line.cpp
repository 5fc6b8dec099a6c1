/*
 * Turns one line of JSON into a WorkerEvent or an error text. ParseEventLine checks that the line
 * is an object with an "event" text, picks the kind from that text and reads that kind's members
 * through Members. Members leaves absent or null members at their defaults and keeps the text of
 * the first member whose type is wrong. The event is written out only when every read succeeded.
 */
#include "event_line.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Readers of optional members: a missing or null member leaves the value as
// it is; a member of another type is an error.
class Members {
public:
    // Only a reference to the object is held, so the json must outlive this reader.
    explicit Members(const json& object) : m_object(object) {}

    bool Text(const char* key, std::string* pOut)
    {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) {
            return true;
        }
        if (!it->is_string()) {
            return Bad(key, "a text");
        }
        *pOut = it->get<std::string>();
        return true;
    }

    template <typename T>
    bool Number(const char* key, T* pOut)
    {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) {
            return true;
        }
        if (!it->is_number()) {
            return Bad(key, "a number");
        }
        if constexpr (std::is_floating_point_v<T>) {
            *pOut = it->get<double>();
        } else {
            // Integer targets refuse fractions, and unsigned targets also refuse negative
            // integers, so an index of -1 read into an unsigned field fails as not a whole number.
            if (it->is_number_float() || (std::is_unsigned_v<T> && it->is_number_integer() &&
                                          !it->is_number_unsigned() && it->get<int64_t>() < 0)) {
                return Bad(key, "a whole number");
            }
            *pOut = it->get<T>();
        }
        return true;
    }

    bool TextList(const char* key, std::vector<std::string>* pOut)
    {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) {
            return true;
        }
        if (!it->is_array()) {
            return Bad(key, "a list of texts");
        }
        // Items are appended to what pOut already holds; a bad item stops the read with the
        // earlier items already added.
        for (const json& item : *it) {
            if (!item.is_string()) {
                return Bad(key, "a list of texts");
            }
            pOut->push_back(item.get<std::string>());
        }
        return true;
    }

    const std::string& Error() const { return m_error; }

private:
    bool Bad(const char* key, const char* what)
    {
        m_error = std::string("\"") + key + "\" is not " + what;
        return false;
    }

    const json& m_object;
    std::string m_error;
};

}  // namespace

bool ParseEventLine(const std::string& line, WorkerEvent* pEvent, std::string* pError)
{
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing.
    const json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *pError = "not a JSON object";
        return false;
    }
    const auto kind = doc.find("event");
    if (kind == doc.end() || !kind->is_string()) {
        *pError = "no \"event\" text";
        return false;
    }
    const std::string name = kind->get<std::string>();
    WorkerEvent e;
    Members m(doc);
    std::string state;
    // The state is read before any kind is chosen, because a step's kind depends on it.
    bool ok = m.Text("state", &e.state);
    if (name == "board") {
        e.kind = EventKind::Board;
    } else if (name == "chip") {
        e.kind = EventKind::Chip;
        ok = ok && m.Text("number", &e.chipNumber) && m.TextList("flags", &e.flags);
    } else if (name == "step") {
        e.kind = e.state == "ended" ? EventKind::StepEnded : EventKind::StepStarted;
        ok = ok && m.Number("index", &e.index) && m.Text("name", &e.name) && m.Text("result", &e.result) &&
             m.Number("bytes", &e.bytes) && m.Number("seconds", &e.seconds) && m.Text("message", &e.text);
        // A step without a state gets the started kind above, but then fails here because its
        // state is empty.
        if (ok && e.state != "ended" && e.state != "started") {
            *pError = "a step event's state is \"started\" or \"ended\", not \"" + e.state + "\"";
            return false;
        }
    } else if (name == "progress") {
        e.kind = EventKind::Progress;
        ok = ok && m.Number("index", &e.index) && m.Number("done", &e.done) && m.Number("total", &e.total) &&
             m.Number("bytes_per_second", &e.bytesPerSecond);
    } else if (name == "message") {
        e.kind = EventKind::Message;
        ok = ok && m.Text("level", &e.level) && m.Text("text", &e.text);
    } else if (name == "verdict") {
        e.kind = EventKind::Verdict;
        ok = ok && m.Text("result", &e.result) && m.Number("exit_status", &e.exitStatus) && m.Text("message", &e.text);
    } else if (name == "removal") {
        e.kind = EventKind::Removal;
    } else if (name == "stored") {
        e.kind = EventKind::Stored;
        // A stored event reuses fields: the storage name goes into name, the address into bytes
        // and the hex digits into text.
        ok = ok && m.Text("storage", &e.name) && m.Number("address", &e.bytes) && m.Text("bytes", &e.text);
        // The hex characters must come in pairs, so "0aF" fails on its odd length.
        if (ok && (e.text.size() % 2 != 0 ||
                   e.text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
            *pError = "a stored event's \"bytes\" are not hexadecimal digits in pairs";
            return false;
        }
    }
    // The reads are chained with &&, so the first failure skips the rest and Error holds its text,
    // as for a chip event whose flags are not a list of texts.
    if (!ok) {
        *pError = name + " event: " + m.Error();
        return false;
    }
    *pEvent = std::move(e);
    return true;
}
