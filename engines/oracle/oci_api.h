/*
 * Gives the engine enough of OCI to compile against: integer aliases, opaque handle types,
 * constants, and one function pointer type per call. Api gathers the resolved pointers of a
 * library, and kApiNames lists their symbols in the same order, so that both can be walked slot by
 * slot. Sizes, values and signatures have to match the client library's binary interface, because
 * neither compiler nor linker compares them with it. Most calls return an sword status and leave
 * the details in an error handle, to be read with OCIErrorGet.
 */
#pragma once

// Our own declarations of the Oracle Call Interface calls the engine makes,
// written from Oracle's public OCI reference. Nothing here is linked: the
// calls are resolved at run time from the client library the user installed
// (see oci_loader.cpp), so a machine without Oracle software still builds.

#include <cstddef>
#include <cstdint>

namespace zv::engines::oracle::oci {

using ub1 = std::uint8_t;
using sb1 = std::int8_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;
using ub8 = std::uint64_t;
using sb8 = std::int64_t;
using sword = int;
using OraText = unsigned char;

// Handles and descriptors are opaque to the caller.
struct OCIEnv;
// Passed to most calls as the place for their error details. A later call can overwrite them, so
// they are read right after a failure, and threads working at the same time need separate handles.
struct OCIError;
// Ties a server connection to a user session, which are set on it as OCI_ATTR_SERVER and
// OCI_ATTR_SESSION; statements and transactions then run through it.
struct OCISvcCtx;
// Comes from OCIStmtPrepare2 and goes back through OCIStmtRelease, not through OCIHandleFree.
struct OCIStmt;
// Bind and define handles are created by the bind and define calls and belong to their statement,
// so they end with it.
struct OCIBind;
struct OCIDefine;
struct OCIServer;
struct OCISession;
// Describes one column of a select list. OCIParamGet hands out a descriptor that the caller frees.
struct OCIParam;
struct OCISnapshot;
// One type serves all three timestamp descriptors, so the OCI_DTYPE number used to allocate it
// must be used again to free it.
struct OCIDateTime;
struct OCIInterval;
// Refers to a large value without holding its content, which is read through the session that
// supplied the locator.
struct OCILobLocator;

// Return codes.
inline constexpr sword OCI_SUCCESS = 0;
// The call worked, but a warning is waiting in the error handle; treating it as a failure would
// reject good results.
inline constexpr sword OCI_SUCCESS_WITH_INFO = 1;
// Ends a fetch, yet the last batch may still have delivered rows along with it, so
// OCI_ATTR_ROWS_FETCHED has to be checked before stopping.
inline constexpr sword OCI_NO_DATA = 100;
inline constexpr sword OCI_ERROR = -1;
// No error text can be relied on here, as the handle that should carry it may be the invalid one.
inline constexpr sword OCI_INVALID_HANDLE = -2;
inline constexpr sword OCI_NEED_DATA = 99;
inline constexpr sword OCI_STILL_EXECUTING = -3123;
/// What a dynamic define's callback answers to go on with the fetch.
inline constexpr sb4 OCI_CONTINUE = -24200;

// Modes.
inline constexpr ub4 OCI_DEFAULT = 0x00000000;
// Asked for when the environment is created, if several threads are to use it.
inline constexpr ub4 OCI_THREADED = 0x00000001;
inline constexpr ub4 OCI_OBJECT = 0x00000002;
// An execute mode that fills in the select list's description without running the query.
inline constexpr ub4 OCI_DESCRIBE_ONLY = 0x00000010;
inline constexpr ub4 OCI_COMMIT_ON_SUCCESS = 0x00000020;
// Has the same value as OCI_OBJECT. This one is a mode of a define and the other of creating the
// environment, so they must not be mixed up.
inline constexpr ub4 OCI_DYNAMIC_FETCH = 0x00000002;
inline constexpr ub4 OCI_NTV_SYNTAX = 1;
inline constexpr ub4 OCI_CRED_RDBMS = 1;
inline constexpr ub2 OCI_FETCH_NEXT = 0x02;

// Handle types.
inline constexpr ub4 OCI_HTYPE_ENV = 1;
// Handles travel as void pointers, so the library learns what it was given only from this number;
// a number that does not fit the pointer is not caught by the compiler.
inline constexpr ub4 OCI_HTYPE_ERROR = 2;
inline constexpr ub4 OCI_HTYPE_SVCCTX = 3;
inline constexpr ub4 OCI_HTYPE_STMT = 4;
inline constexpr ub4 OCI_HTYPE_BIND = 5;
inline constexpr ub4 OCI_HTYPE_DEFINE = 6;
inline constexpr ub4 OCI_HTYPE_SERVER = 8;
inline constexpr ub4 OCI_HTYPE_SESSION = 9;

// Descriptor types.
inline constexpr ub4 OCI_DTYPE_LOB = 50;
inline constexpr ub4 OCI_DTYPE_PARAM = 53;
inline constexpr ub4 OCI_DTYPE_FILE = 56;
inline constexpr ub4 OCI_DTYPE_INTERVAL_YM = 62;
inline constexpr ub4 OCI_DTYPE_INTERVAL_DS = 63;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP = 68;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP_TZ = 69;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP_LTZ = 70;

// Attributes.
inline constexpr ub4 OCI_ATTR_DATA_SIZE = 1;
inline constexpr ub4 OCI_ATTR_DATA_TYPE = 2;
// Text attributes come back as a pointer into the library's memory with a separate length, so they
// must be copied by that length and not read up to a zero byte.
inline constexpr ub4 OCI_ATTR_NAME = 4;
inline constexpr ub4 OCI_ATTR_PRECISION = 5;
inline constexpr ub4 OCI_ATTR_SCALE = 6;
// Equal to OCI_ATTR_SCALE. Attribute numbers have a meaning only together with the handle or
// descriptor type they are asked of.
inline constexpr ub4 OCI_ATTR_SERVER = 6;
inline constexpr ub4 OCI_ATTR_SESSION = 7;
inline constexpr ub4 OCI_ATTR_TYPE_NAME = 8;
inline constexpr ub4 OCI_ATTR_SCHEMA_NAME = 9;
// Counts all rows a statement has processed or fetched so far, whereas OCI_ATTR_ROWS_FETCHED
// covers the latest fetch only.
inline constexpr ub4 OCI_ATTR_ROW_COUNT = 9;
inline constexpr ub4 OCI_ATTR_PREFETCH_ROWS = 11;
inline constexpr ub4 OCI_ATTR_PARAM_COUNT = 18;
inline constexpr ub4 OCI_ATTR_USERNAME = 22;
inline constexpr ub4 OCI_ATTR_PASSWORD = 23;
inline constexpr ub4 OCI_ATTR_STMT_TYPE = 24;
inline constexpr ub4 OCI_ATTR_CHARSET_FORM = 32;
inline constexpr ub4 OCI_ATTR_PARSE_ERROR_OFFSET = 129;
// Tells what the client last knew about the connection, without asking the server; OCIPing makes a
// real round trip.
inline constexpr ub4 OCI_ATTR_SERVER_STATUS = 143;
inline constexpr ub4 OCI_ATTR_ROWS_FETCHED = 197;
// Length in characters, while OCI_ATTR_DATA_SIZE counts bytes; in UTF-8 the two differ for text
// columns.
inline constexpr ub4 OCI_ATTR_CHAR_SIZE = 286;
inline constexpr ub4 OCI_ATTR_TRANSACTION_IN_PROGRESS = 484;

inline constexpr ub4 OCI_SERVER_NORMAL = 0x1;
inline constexpr ub1 SQLCS_IMPLICIT = 1;
// Marks NCHAR, NVARCHAR2 and NCLOB data. Such a LOB has to be read with this form, as the national
// character set may differ from the database's.
inline constexpr ub1 SQLCS_NCHAR = 2;
// Oracle's character set number for full UTF-8, including four-byte characters.
inline constexpr ub2 AL32UTF8 = 873;

// Statement types (OCI_ATTR_STMT_TYPE).
inline constexpr ub2 OCI_STMT_SELECT = 1;
// The statement type decides how to execute: a query may start with an iteration count of 0 and be
// fetched later, while the other types need at least 1 to run.
inline constexpr ub2 OCI_STMT_UPDATE = 2;
inline constexpr ub2 OCI_STMT_DELETE = 3;
inline constexpr ub2 OCI_STMT_INSERT = 4;
inline constexpr ub2 OCI_STMT_CREATE = 5;
inline constexpr ub2 OCI_STMT_DROP = 6;
inline constexpr ub2 OCI_STMT_ALTER = 7;
inline constexpr ub2 OCI_STMT_BEGIN = 8;
inline constexpr ub2 OCI_STMT_DECLARE = 9;
inline constexpr ub2 OCI_STMT_CALL = 10;
inline constexpr ub2 OCI_STMT_MERGE = 16;

// Data types: described column types and the external types we define into.
inline constexpr ub2 SQLT_CHR = 1;
inline constexpr ub2 SQLT_NUM = 2;
inline constexpr ub2 SQLT_INT = 3;
inline constexpr ub2 SQLT_FLT = 4;
// Zero-terminated text: the buffer needs one byte more than the longest value.
inline constexpr ub2 SQLT_STR = 5;
// LONG columns declare no useful maximum length, which is why they suit a define that takes the
// value in pieces.
inline constexpr ub2 SQLT_LNG = 8;
inline constexpr ub2 SQLT_RID = 11;
inline constexpr ub2 SQLT_DAT = 12;
inline constexpr ub2 SQLT_BFLOAT = 21;
inline constexpr ub2 SQLT_BDOUBLE = 22;
inline constexpr ub2 SQLT_BIN = 23;
inline constexpr ub2 SQLT_LBI = 24;
// Fixed-length CHAR, whose values arrive padded with blanks.
inline constexpr ub2 SQLT_AFC = 96;
inline constexpr ub2 SQLT_IBFLOAT = 100;
// The type a BINARY_DOUBLE column is described with; SQLT_BDOUBLE is the one to define with for a
// native double.
inline constexpr ub2 SQLT_IBDOUBLE = 101;
inline constexpr ub2 SQLT_RDD = 104;
inline constexpr ub2 SQLT_NTY = 108;
inline constexpr ub2 SQLT_CLOB = 112;
inline constexpr ub2 SQLT_BLOB = 113;
inline constexpr ub2 SQLT_BFILEE = 114;
inline constexpr ub2 SQLT_RSET = 116;
inline constexpr ub2 SQLT_JSON = 119;
inline constexpr ub2 SQLT_TIMESTAMP = 187;
inline constexpr ub2 SQLT_TIMESTAMP_TZ = 188;
inline constexpr ub2 SQLT_INTERVAL_YM = 189;
inline constexpr ub2 SQLT_INTERVAL_DS = 190;
inline constexpr ub2 SQLT_TIMESTAMP_LTZ = 232;
inline constexpr ub2 SQLT_BOL = 252;

inline constexpr ub1 OCI_ONE_PIECE = 0;
// With OCI_NEXT_PIECE it splits one LOB read over several calls; OCI_ONE_PIECE asks for the whole
// amount at once.
inline constexpr ub1 OCI_FIRST_PIECE = 1;
inline constexpr ub1 OCI_NEXT_PIECE = 2;

// Column-level return codes of a fetch.
inline constexpr ub2 kFetchedNull = 1405;
// The value did not fit its buffer and was cut, which is reported for that column apart from the
// status of the fetch.
inline constexpr ub2 kFetchedTruncated = 1406;

// OCINlsNumericInfoGet items.
inline constexpr ub2 OCI_NLS_CHARSET_MAXBYTESZ = 91;

// The largest length a signed 32-bit integer can hold.
inline constexpr sb4 SB4MAXVAL = 0x7FFFFFFF;

// The calls, as function pointer types. Every one of them must resolve for a
// client library to be used.
using OCIEnvNlsCreate_fn = sword (*)(OCIEnv** envhpp, ub4 mode, void* ctxp,
                                     void* (*malocfp)(void*, std::size_t),
                                     void* (*ralocfp)(void*, void*, std::size_t),
                                     void (*mfreefp)(void*, void*), std::size_t xtramemsz,
                                     void** usrmempp, ub2 charset, ub2 ncharset);
using OCIHandleAlloc_fn = sword (*)(const void* parenth, void** hndlpp, ub4 type,
                                    std::size_t xtramem_sz, void** usrmempp);
using OCIHandleFree_fn = sword (*)(void* hndlp, ub4 type);
using OCIDescriptorAlloc_fn = sword (*)(const void* parenth, void** descpp, ub4 type,
                                        std::size_t xtramem_sz, void** usrmempp);
using OCIDescriptorFree_fn = sword (*)(void* descp, ub4 type);
using OCIErrorGet_fn = sword (*)(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep,
                                 OraText* bufp, ub4 bufsiz, ub4 type);
using OCIAttrGet_fn = sword (*)(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep,
                                ub4 attrtype, OCIError* errhp);
using OCIAttrSet_fn = sword (*)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size,
                                ub4 attrtype, OCIError* errhp);
using OCIParamGet_fn = sword (*)(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp,
                                 ub4 pos);
using OCIServerAttach_fn = sword (*)(OCIServer* srvhp, OCIError* errhp, const OraText* dblink,
                                     sb4 dblink_len, ub4 mode);
using OCIServerDetach_fn = sword (*)(OCIServer* srvhp, OCIError* errhp, ub4 mode);
using OCISessionBegin_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp,
                                     ub4 credt, ub4 mode);
using OCISessionEnd_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode);
using OCITransCommit_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
using OCITransRollback_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
using OCIBreak_fn = sword (*)(void* hndlp, OCIError* errhp);
using OCIReset_fn = sword (*)(void* hndlp, OCIError* errhp);
using OCIPing_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, ub4 mode);
using OCIClientVersion_fn = void (*)(sword* major, sword* minor, sword* update, sword* patch,
                                     sword* port_update);
using OCIServerVersion_fn = sword (*)(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz,
                                      ub1 hndltype);
using OCIServerRelease2_fn = sword (*)(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz,
                                       ub1 hndltype, ub4* version, ub4 mode);
using OCIStmtPrepare2_fn = sword (*)(OCISvcCtx* svchp, OCIStmt** stmtp, OCIError* errhp,
                                     const OraText* stmt, ub4 stmt_len, const OraText* key,
                                     ub4 keylen, ub4 language, ub4 mode);
using OCIStmtRelease_fn = sword (*)(OCIStmt* stmtp, OCIError* errhp, const OraText* key, ub4 keylen,
                                    ub4 mode);
using OCIStmtExecute_fn = sword (*)(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters,
                                    ub4 rowoff, const OCISnapshot* snap_in, OCISnapshot* snap_out,
                                    ub4 mode);
using OCIStmtFetch2_fn = sword (*)(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2 orientation,
                                   sb4 fetch_offset, ub4 mode);
using OCIStmtGetBindInfo_fn = sword (*)(OCIStmt* stmtp, OCIError* errhp, ub4 size, ub4 startloc,
                                        sb4* found, OraText* bvnp[], ub1 bvnl[], OraText* invp[],
                                        ub1 inpl[], ub1 dupl[], OCIBind** hndl);
using OCIBindByName2_fn = sword (*)(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp,
                                    const OraText* placeholder, sb4 placeh_len, void* valuep,
                                    sb8 value_sz, ub2 dty, void* indp, ub4* alenp, ub2* rcodep,
                                    ub4 maxarr_len, ub4* curelep, ub4 mode);
using OCIBindByPos2_fn = sword (*)(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp, ub4 position,
                                   void* valuep, sb8 value_sz, ub2 dty, void* indp, ub4* alenp,
                                   ub2* rcodep, ub4 maxarr_len, ub4* curelep, ub4 mode);
using OCIDefineByPos2_fn = sword (*)(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp,
                                     ub4 position, void* valuep, sb8 value_sz, ub2 dty, void* indp,
                                     ub4* rlenp, ub2* rcodep, ub4 mode);
/// Called for each piece of a value defined with OCI_DYNAMIC_FETCH: answers
/// where the piece goes (`*bufpp`, its room in `**alenpp`, which the client
/// then sets to the bytes it wrote) and where the value's indicator and
/// return code go.
using OCICallbackDefine = sb4 (*)(void* octxp, OCIDefine* defnp, ub4 iter, void** bufpp,
                                  ub4** alenpp, ub1* piecep, void** indpp, ub2** rcodep);
using OCIDefineDynamic_fn = sword (*)(OCIDefine* defnp, OCIError* errhp, void* octxp,
                                      OCICallbackDefine ocbfp);
using OCINlsNumericInfoGet_fn = sword (*)(void* hndl, OCIError* errhp, sb4* val, ub2 item);
using OCIDateTimeGetDate_fn = sword (*)(void* hndl, OCIError* err, const OCIDateTime* date, sb2* yr,
                                        ub1* mnth, ub1* dy);
using OCIDateTimeGetTime_fn = sword (*)(void* hndl, OCIError* err, OCIDateTime* datetime, ub1* hr,
                                        ub1* mm, ub1* ss, ub4* fsec);
using OCIDateTimeGetTimeZoneOffset_fn = sword (*)(void* hndl, OCIError* err,
                                                  const OCIDateTime* datetime, sb1* hr, sb1* mm);
using OCIIntervalGetDaySecond_fn = sword (*)(void* hndl, OCIError* err, sb4* dy, sb4* hr, sb4* mm,
                                             sb4* ss, sb4* fsec, const OCIInterval* interval);
using OCIIntervalGetYearMonth_fn = sword (*)(void* hndl, OCIError* err, sb4* yr, sb4* mnth,
                                             const OCIInterval* interval);
using OCILobGetLength2_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp,
                                      ub8* lenp);
using OCILobRead2_fn = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp,
                                 ub8* byte_amtp, ub8* char_amtp, ub8 offset, void* bufp, ub8 bufl,
                                 ub1 piece, void* ctxp,
                                 sb4 (*cbfp)(void*, const void*, ub8, ub1, void**, ub8*), ub2 csid,
                                 ub1 csfrm);

/// The resolved calls of one loaded client library. The names list below
/// is the one source of the symbol names, in the order of the members.
struct Api {
  // Comes before the calls that need a handle, since the other handles are allocated under its
  // environment. The two character set arguments fix the encoding of statements, names and fetched
  // text.
  OCIEnvNlsCreate_fn OCIEnvNlsCreate;
  OCIHandleAlloc_fn OCIHandleAlloc;
  OCIHandleFree_fn OCIHandleFree;
  OCIDescriptorAlloc_fn OCIDescriptorAlloc;
  OCIDescriptorFree_fn OCIDescriptorFree;
  // Records are numbered from 1 and read until OCI_NO_DATA, as one failure can leave several
  // messages.
  OCIErrorGet_fn OCIErrorGet;
  OCIAttrGet_fn OCIAttrGet;
  OCIAttrSet_fn OCIAttrSet;
  // Positions start at 1, not 0, and run up to OCI_ATTR_PARAM_COUNT.
  OCIParamGet_fn OCIParamGet;
  // Attaching comes before OCISessionBegin; on the way out the session ends first and the server
  // is detached after it.
  OCIServerAttach_fn OCIServerAttach;
  OCIServerDetach_fn OCIServerDetach;
  OCISessionBegin_fn OCISessionBegin;
  OCISessionEnd_fn OCISessionEnd;
  OCITransCommit_fn OCITransCommit;
  OCITransRollback_fn OCITransRollback;
  // May be called from another thread while a call is running on the same connection, which is how
  // a running statement gets cancelled.
  OCIBreak_fn OCIBreak;
  // Follows a break to bring client and server back into step before the connection is used again.
  OCIReset_fn OCIReset;
  OCIPing_fn OCIPing;
  // Takes no handle and returns no status, so it works before an environment exists.
  OCIClientVersion_fn OCIClientVersion;
  OCIServerVersion_fn OCIServerVersion;
  OCIServerRelease2_fn OCIServerRelease2;
  OCIStmtPrepare2_fn OCIStmtPrepare2;
  OCIStmtRelease_fn OCIStmtRelease;
  OCIStmtExecute_fn OCIStmtExecute;
  OCIStmtFetch2_fn OCIStmtFetch2;
  // Writes a negative count when the statement has more binds than the arrays hold, its absolute
  // value being the total. The caller then continues from a later start position.
  OCIStmtGetBindInfo_fn OCIStmtGetBindInfo;
  // The library keeps the addresses of value, indicator and length and reads them at execution, so
  // they must stay in place until then.
  OCIBindByName2_fn OCIBindByName2;
  OCIBindByPos2_fn OCIBindByPos2;
  // The buffers are filled by the fetch and not by this call, so they must outlive the last fetch.
  OCIDefineByPos2_fn OCIDefineByPos2;
  // Registers the callback for a column already defined with OCI_DYNAMIC_FETCH; the define handle
  // comes from OCIDefineByPos2.
  OCIDefineDynamic_fn OCIDefineDynamic;
  OCINlsNumericInfoGet_fn OCINlsNumericInfoGet;
  OCIDateTimeGetDate_fn OCIDateTimeGetDate;
  OCIDateTimeGetTime_fn OCIDateTimeGetTime;
  OCIDateTimeGetTimeZoneOffset_fn OCIDateTimeGetTimeZoneOffset;
  OCIIntervalGetDaySecond_fn OCIIntervalGetDaySecond;
  OCIIntervalGetYearMonth_fn OCIIntervalGetYearMonth;
  // Counts characters for a CLOB but bytes for a BLOB, so the result is no buffer size for text.
  OCILobGetLength2_fn OCILobGetLength2;
  // Offsets start at 1. The two amounts are both input and output, and OCI_NEED_DATA means that
  // more pieces follow.
  OCILobRead2_fn OCILobRead2;
};

// The order is binding: a name moved out of line with its member would put one function's address
// behind another's type, and no check would notice.
inline constexpr const char* kApiNames[] = {
    "OCIEnvNlsCreate",
    "OCIHandleAlloc",
    "OCIHandleFree",
    "OCIDescriptorAlloc",
    "OCIDescriptorFree",
    "OCIErrorGet",
    "OCIAttrGet",
    "OCIAttrSet",
    "OCIParamGet",
    "OCIServerAttach",
    "OCIServerDetach",
    "OCISessionBegin",
    "OCISessionEnd",
    "OCITransCommit",
    "OCITransRollback",
    "OCIBreak",
    "OCIReset",
    "OCIPing",
    "OCIClientVersion",
    "OCIServerVersion",
    "OCIServerRelease2",
    "OCIStmtPrepare2",
    "OCIStmtRelease",
    "OCIStmtExecute",
    "OCIStmtFetch2",
    "OCIStmtGetBindInfo",
    "OCIBindByName2",
    "OCIBindByPos2",
    "OCIDefineByPos2",
    "OCIDefineDynamic",
    "OCINlsNumericInfoGet",
    "OCIDateTimeGetDate",
    "OCIDateTimeGetTime",
    "OCIDateTimeGetTimeZoneOffset",
    "OCIIntervalGetDaySecond",
    "OCIIntervalGetYearMonth",
    "OCILobGetLength2",
    "OCILobRead2",
};
// Compares sizes only: with 8-byte pointers, 38 names times 8 must equal the 304 bytes of Api. It
// catches a name or member added on one side alone, but not two entries that changed places.
static_assert(sizeof(kApiNames) / sizeof(kApiNames[0]) * sizeof(void*) == sizeof(Api),
              "one name per call of Api");

}  // namespace zv::engines::oracle::oci
