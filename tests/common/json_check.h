// JSON the programs wrote, read with nlohmann-json and held against the
// schemas of docs/ by a JSON Schema validator (python3-jsonschema, through
// tests/common/check_json.py), which also reads the bytes strictly: UTF-8,
// no key twice, no NaN.
//
//   Json doc;
//   std::string error;
//   ASSERT_TRUE(ReadJsonFile(path, &doc, &error)) << error;
//   EXPECT_EQ(SchemaFaults(ReportSchema(), path), "");
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// One JSON document; false with the reason in *error otherwise.
bool ReadJson(const std::string& text, Json* out, std::string* error);
// ReadJson of a whole file; a file that cannot be read is an error too.
bool ReadJsonFile(const std::string& path, Json* out, std::string* error);

// docs/report.schema.json and docs/events.schema.json of the source tree.
std::string ReportSchema();
std::string EventsSchema();

// What the validator finds wrong in the file against the schema, one fault
// a line ("$.steps[2].result: 'done' is not one of [...]"); empty when the
// file is valid. lines: the file holds one document per line (event lines),
// and each fault starts with "line N: ".
std::string SchemaFaults(const std::string& schema, const std::string& path, bool lines = false);

// False where the tests have no validator (the Windows tests under wine run
// no Python): there every SchemaFaults* finds nothing, and the Linux tests
// hold the same documents against the schemas.
bool SchemaValidatorAvailable();

// SchemaFaults of text, as one whole document.
std::string SchemaFaultsOfText(const std::string& schema, const std::string& text);

// Each document (one line each, as written: no line ends inside) against
// the schema in one run of the validator: the faults of each, "" for a
// valid one.
std::vector<std::string> SchemaFaultsOfEach(const std::string& schema, const std::vector<std::string>& documents);
