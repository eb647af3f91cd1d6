// What an edit by hand is asked for on the command line: one record, and
// the fields to give new values, each checked against the field table and
// parsed as the listing prints it before anything is opened.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ledger/fields.h"
#include "ledger/store.h"

namespace keldrune {

struct FieldAssignment {
  const Field* field = nullptr;
  std::string value;  // as the listing prints it; known to parse
};

struct SetRequest {
  RecordKind kind = RecordKind::account;
  int record = 0;  // the slot of an account, the record number otherwise; 0 for the control record
  std::vector<FieldAssignment> assignments;  // in file order, no two on the same bytes
};

// True for a word the command line hands to --set after WHAT and RECORD:
// FIELD=VALUE.
bool is_field_assignment(const std::string& word);

// Parses the words after --set: WHAT (control, account, transaction,
// voucher), RECORD, then one or more FIELD=VALUE. False with `error` set to a
// one-line usage message when WHAT is unknown, RECORD is outside what WHAT
// can name, a FIELD is not one that can be set (the message names those that
// can), two name the same bytes, or a VALUE does not parse or fit its field.
bool parse_set_words(const std::vector<std::string>& words, SetRequest& request, std::string& error);

// What --set knows of each kind of record it can change.
struct RecordWhat {
  const char* word;
  RecordKind kind;
  Stream stream;
  std::size_t size;
  int last;  // the highest RECORD
  const char* record_words;  // what RECORD is, for a message
  const char* record_name;   // the record, for a message
};

const RecordWhat& what_of(RecordKind kind);

}  // namespace keldrune
