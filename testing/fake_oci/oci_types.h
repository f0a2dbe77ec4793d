#pragma once

// The fake's own reading of the OCI reference: the C types and constants of
// the calls it exports. Kept apart from the engine's declarations on purpose,
// so that each side is written from the documentation on its own.

#include <cstddef>
#include <cstdint>

namespace fake_oci {

typedef std::uint8_t ub1;
typedef std::int8_t sb1;
typedef std::uint16_t ub2;
typedef std::int16_t sb2;
typedef std::uint32_t ub4;
typedef std::int32_t sb4;
typedef std::uint64_t oraub8;
typedef std::int64_t orasb8;
typedef int sword;
typedef unsigned char text;

constexpr sword kSuccess = 0;
constexpr sword kSuccessWithInfo = 1;
constexpr sword kNoData = 100;
constexpr sword kError = -1;
constexpr sword kInvalidHandle = -2;

enum HandleType : ub4 {
  kHtEnv = 1,
  kHtError = 2,
  kHtSvcCtx = 3,
  kHtStmt = 4,
  kHtBind = 5,
  kHtDefine = 6,
  kHtServer = 8,
  kHtSession = 9,
};
enum DescriptorType : ub4 {
  kDtLob = 50,
  kDtParam = 53,
  kDtFile = 56,
  kDtIntervalYM = 62,
  kDtIntervalDS = 63,
  kDtTimestamp = 68,
  kDtTimestampTZ = 69,
  kDtTimestampLTZ = 70,
};
enum Attribute : ub4 {
  kAttrDataSize = 1,
  kAttrDataType = 2,
  kAttrName = 4,
  kAttrPrecision = 5,
  kAttrScale = 6,
  kAttrServer = 6,
  kAttrSession = 7,
  kAttrTypeName = 8,
  kAttrSchemaName = 9,
  kAttrRowCount = 9,
  kAttrPrefetchRows = 11,
  kAttrParamCount = 18,
  kAttrUsername = 22,
  kAttrPassword = 23,
  kAttrStmtType = 24,
  kAttrCharsetForm = 32,
  kAttrParseErrorOffset = 129,
  kAttrServerStatus = 143,
  kAttrRowsFetched = 197,
  kAttrCharSize = 286,
  kAttrTransactionInProgress = 484,
};
enum DataType : ub2 {
  kChr = 1,
  kNum = 2,
  kInt = 3,
  kLng = 8,
  kRid = 11,
  kDat = 12,
  kBDouble = 22,
  kBin = 23,
  kLbi = 24,
  kAfc = 96,
  kIBFloat = 100,
  kIBDouble = 101,
  kNty = 108,
  kClob = 112,
  kBlob = 113,
  kBfile = 114,
  kJson = 119,
  kTimestamp = 187,
  kTimestampTZ = 188,
  kIntervalYM = 189,
  kIntervalDS = 190,
  kTimestampLTZ = 232,
  kBoolean = 252,
};
constexpr ub1 kCsNchar = 2;
constexpr ub4 kServerNormal = 1;

}  // namespace fake_oci
