// Json: the one reader and writer of JSON text in korvane. Records and enumerations declare
// their JSON form once, by specialising json::Record<T> and json::Enum<E>; reading, writing
// (and the YAML reader, through the same Source interface) all go by that declaration. Every
// module that reads or writes JSON includes this header; it brings the three parts:
//
// - core/support/json_record.h: the declarations, the field codecs, the record logic, the
//   Source interface and the reading errors;
// - core/support/json_read.h: the JSON pull parser and json::read (serde_json's rules and
//   messages);
// - core/support/json_write.h: json::to_compact / to_pretty (serde_json's layout).
//
// Declaring a record:
//
//   template <> struct json::Record<Schedule> {
//       static const json::Fields<Schedule>& fields() {
//           static const auto f = json::Fields<Schedule>("Schedule")
//               .positional_needed(1)
//               .required("type", &Schedule::type)
//               .optional("time", &Schedule::time, json::Omit::when_none)
//               .defaulted("weekday", &Schedule::weekday, std::nullopt, json::Omit::when_none);
//           return f;
//       }
//   };
//   template <> struct json::Enum<ScheduleType> {
//       static constexpr std::array words = {json::Word{ScheduleType::daily, "daily"},
//                                            json::Word{ScheduleType::hourly, "hourly"}};
//   };
//
//   Result<Schedule> s = json::read<Schedule>(text);     // CoreError::json("... at line 1 column 7")
//   std::string compact = json::to_compact(*s);          // {"type":"daily"}
//   std::string pretty = json::to_pretty(*s);            // 2-space indent, no final line break
#pragma once

#include "core/support/json_read.h"
#include "core/support/json_record.h"
#include "core/support/json_write.h"
