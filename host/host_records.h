/* Records and callbacks exchanged with the compositing host.
 *
 * The byte offsets are fixed by the host, which we cannot run on these machines, so every one of
 * them is proven at compile time below. The header compiles as C (see tests/host_records_c_test.c)
 * so that a host written in C can share it.
 *
 * Fields the effect never touches are covered by reserved byte arrays; the total sizes of
 * HostInput, HostOutput and PixelWorld belong to the host, and a host may make them larger. */
#ifndef SPALLOW_HOST_HOST_RECORDS_H
#define SPALLOW_HOST_HOST_RECORDS_H

#include <stddef.h>
#include <stdint.h>

/* The layout is the host's 64-bit one. A 32-bit build (WebAssembly) uses only the enums and
 * codes, never the records, so the proofs hold where pointers are 8 bytes. */
#ifdef __cplusplus
extern "C" {
#define SPALLOW_STATIC_ASSERT(cond, msg) static_assert(sizeof(void*) != 8 || (cond), msg)
#else
#define SPALLOW_STATIC_ASSERT(cond, msg) _Static_assert(sizeof(void*) != 8 || (cond), msg)
#endif

/* Command codes the effect acts on; every other code is ignored. */
enum {
  kHostCommandAbout = 0,
  kHostCommandGlobalSetup = 1,
  kHostCommandGlobalSetdown = 3,
  kHostCommandParamsSetup = 4,
  kHostCommandRenderFrame = 11,
  kHostCommandRefreshInterface = 13,
  kHostCommandRefreshInterfaceAlt = 14
};

/* Which registered variant was entered; travels as one byte, any non-zero value is Legacy. */
enum { kEntryVariantCurrent = 0, kEntryVariantLegacy = 1 };

/* Positions in the parameter array. */
enum {
  kParamInputLayer = 0,
  kParamNoise = 1,
  kParamAmount = 2,
  kParamOriginalAlpha = 3,
  kParamOverflow = 4,
  kParamSeedPhase = 5,
  kParamAnimationGroupStart = 6,
  kParamCycleNoise = 7,
  kParamCycleRevolutions = 8,
  kParamAnimationGroupEnd = 9,
  kParamCount = 10
};

enum {
  kParamTypeSlider = 1,
  kParamTypeFixedSlider = 2,
  kParamTypeAngle = 3,
  kParamTypeCheckbox = 4,
  kParamTypePopup = 7,
  kParamTypeFloatSlider = 10,
  kParamTypeGroupStart = 13,
  kParamTypeGroupEnd = 14
};

/* Bits of HostOutput outFlags / outFlags2 and ParamRecord uiFlags. */
enum { kOutFlagDisplayMessage = 0x100, kOutFlagInterfaceChanged = 0x20000, kUiFlagInactive = 0x20 };

/* Result codes of the effect's own. */
enum { kErrNone = 0, kErrAllocFailed = 4, kErrSuiteUnavailable = 516 };

typedef struct EffectInstance* EffectRef; /* opaque to the effect */
typedef void** Handle;                    /* pointer to a pointer to a block */
typedef void* StringTableRef;             /* whatever the host's string service uses */

/* An image buffer: 4 bytes a pixel, rows at rowBytes intervals (which may be negative). */
typedef struct PixelWorld {
  uint8_t reservedHead[0x18];
  uint8_t* data;    /* 0x18: first pixel of row 0 */
  int32_t rowBytes; /* 0x20 */
  int32_t width;    /* 0x24 */
  int32_t height;   /* 0x28 */
} PixelWorld;

typedef struct ParamPopupValue {
  int32_t value; /* 1-based choice */
  int16_t choiceCount;
  int16_t defaultChoice;
  const char* choiceNames; /* "|"-separated */
} ParamPopupValue;

typedef struct ParamCheckboxValue {
  int32_t value; /* only the lowest byte counts */
  uint8_t defaultValue;
  uint8_t reserved[3];
  const char* label;
} ParamCheckboxValue;

typedef struct ParamAngleValue {
  int32_t value; /* 16.16 fixed-point degrees */
  int32_t defaultValue;
} ParamAngleValue;

/* Slider and FixedSlider share one layout; FixedSlider numbers are 16.16 fixed point. */
typedef struct ParamSliderValue {
  int32_t value;
  char valueText[32];
  char description[32];
  int32_t validMin;
  int32_t validMax;
  int32_t sliderMin;
  int32_t sliderMax;
  int32_t defaultValue;
  int16_t precision;    /* FixedSlider only */
  int16_t displayFlags; /* FixedSlider only */
} ParamSliderValue;

typedef struct ParamFloatSliderValue {
  double value;
  uint8_t reservedZero[0x28];
  float validMin;
  float validMax;
  float sliderMin;
  float sliderMax;
  float defaultValue;
  int16_t precision;
  int16_t displayFlags;
  uint8_t reservedTail[0x30];
} ParamFloatSliderValue;

typedef union ParamValue {
  PixelWorld world; /* parameter 0, the input layer */
  ParamPopupValue popup;
  ParamCheckboxValue checkbox;
  ParamAngleValue angle;
  ParamSliderValue slider;
  ParamFloatSliderValue floatSlider;
  uint8_t bytes[120];
} ParamValue;

/* One parameter, 176 bytes. */
typedef struct ParamRecord {
  int32_t id;
  uint32_t uiFlags;
  uint8_t reserved0[4];
  int32_t type;
  char name[32]; /* at most 31 characters and the terminating zero */
  int32_t flags;
  uint8_t reserved1[4];
  ParamValue value;
} ParamRecord;

/* Host callbacks. Every code is 32-bit signed, 0 for success. */
typedef int32_t (*AddParamFn)(EffectRef effect, int32_t index, const ParamRecord* record);
typedef int32_t (*StringTableInitFn)(StringTableRef* ref, int32_t constant);
typedef const char* (*StringTableGetFn)(StringTableRef ref, int32_t index, int32_t zero1,
                                        int32_t zero2);
typedef int32_t (*StringTableReleaseFn)(StringTableRef* ref);
typedef int32_t (*CopyWorldFn)(EffectRef effect, const PixelWorld* source, PixelWorld* destination,
                               const void* sourceRect, const void* destinationRect);
typedef int32_t (*FillWorldFn)(EffectRef effect, const void* colour, const void* rect,
                               PixelWorld* world);
typedef Handle (*NewHandleFn)(uint64_t size);
typedef void (*DisposeHandleFn)(Handle handle);
/* printf-style; "%ld" takes a 64-bit signed integer. */
typedef int32_t (*FormatTextFn)(char* destination, const char* format, ...);
typedef void (*CopyTextFn)(char* destination, const char* source);

typedef struct HostUtils {
  uint8_t reserved0[0x40];
  CopyWorldFn copyWorld; /* 0x40 */
  FillWorldFn fillWorld; /* 0x48 */
  uint8_t reserved1[0xA0 - 0x50];
  NewHandleFn newHandle; /* 0xA0 */
  uint8_t reserved2[0xB8 - 0xA8];
  DisposeHandleFn disposeHandle; /* 0xB8 */
  uint8_t reserved3[0x148 - 0xC0];
  FormatTextFn formatText; /* 0x148 */
  CopyTextFn copyText;     /* 0x150 */
} HostUtils;

/* A suite is a table of functions found by name and version. */
typedef int32_t (*SuiteAcquireFn)(const char* name, int32_t version, const void** suite);
typedef int32_t (*SuiteReleaseFn)(const char* name, int32_t version);

typedef struct SuiteRegistry {
  SuiteAcquireFn acquire;
  SuiteReleaseFn release;
} SuiteRegistry;

typedef int32_t (*UpdateParamUiFn)(EffectRef effect, int32_t index, const ParamRecord* record);

/* The suite through which the effect changes a parameter's definition after setup. */
#define SPALLOW_PARAM_UTILS_SUITE_NAME "PF Param Utils Suite"
enum { kParamUtilsSuiteVersion = 3 };

typedef struct ParamUtilsSuite {
  UpdateParamUiFn updateParamUi;
} ParamUtilsSuite;

typedef struct HostInput {
  uint8_t reserved0[0x10];
  AddParamFn addParam; /* 0x10 */
  uint8_t reserved1[0x60 - 0x18];
  StringTableInitFn stringTableInit;       /* 0x60 */
  StringTableGetFn stringTableGet;         /* 0x68 */
  StringTableReleaseFn stringTableRelease; /* 0x70 */
  uint8_t reserved2[0xB0 - 0x78];
  const HostUtils* utils; /* 0xB0 */
  EffectRef effectRef;    /* 0xB8 */
  uint8_t reserved3[0x138 - 0xC0];
  Handle globalData; /* 0x138 */
  uint8_t reserved4[0x180 - 0x140];
  const SuiteRegistry* suites; /* 0x180, may be null */
} HostInput;

typedef struct HostOutput {
  uint32_t version; /* 0x00 */
  uint8_t reserved0[0x28 - 0x04];
  Handle globalData;  /* 0x28 */
  int32_t paramCount; /* 0x30 */
  uint8_t reserved1[0x60 - 0x34];
  uint32_t outFlags;                /* 0x60 */
  char returnMessage[0x190 - 0x64]; /* 0x64; the host may offer less */
  uint32_t outFlags2;               /* 0x190 */
} HostOutput;

/* The exported string table. Every stored string is "$$$/<namespace>/<table>/LStr/<4 digits>=" and
 * the default text; the last entry is a terminator with a null string. */
typedef struct StringTableEntry {
  const char* keyedString;
  int64_t word1; /* 0; the terminator's is -1 */
  int64_t word2; /* 0; the terminator's is -1 */
  int64_t word3; /* 0 */
} StringTableEntry;

typedef struct StringTableHeader {
  const char* tableName;
  int64_t entryCount; /* counts the terminator */
  StringTableEntry* entries;
  int64_t zero;
} StringTableHeader;

/* The host's registration callback, one call per variant. */
typedef int32_t (*PluginDataCallback)(void* hostRef, const char* nameKey, const char* matchName,
                                      const char* categoryKey, const char* entryPointName,
                                      uint32_t kind, int32_t thirteen, int32_t eighteen,
                                      uint32_t reserved);

/* The exported functions, with the host's calling convention for plain C functions. */
typedef int32_t (*EffectEntryFn)(uint32_t command, HostInput* in, HostOutput* out,
                                 ParamRecord** params, PixelWorld* output);
typedef int32_t (*RenderFn)(HostInput* in, HostOutput* out, ParamRecord** params, uint8_t variant,
                            PixelWorld* output);
typedef int32_t (*PluginDataEntryFn)(void* hostRef, PluginDataCallback callback);
/* Suite access with failure reporting; a null failure text selects a built-in one. */
typedef int32_t (*AcquireSuiteFn)(const HostInput* in, HostOutput* out, const char* name,
                                  int32_t version, const char* failureText, const void** suite);
typedef int32_t (*ReleaseSuiteFn)(const HostInput* in, HostOutput* out, const char* name,
                                  int32_t version, const char* failureText);

/* The contract with the host, proven. */
SPALLOW_STATIC_ASSERT(sizeof(void*) == 8, "pointers and handles are 8 bytes");
SPALLOW_STATIC_ASSERT(offsetof(PixelWorld, data) == 0x18, "PixelWorld.data");
SPALLOW_STATIC_ASSERT(offsetof(PixelWorld, rowBytes) == 0x20, "PixelWorld.rowBytes");
SPALLOW_STATIC_ASSERT(offsetof(PixelWorld, width) == 0x24, "PixelWorld.width");
SPALLOW_STATIC_ASSERT(offsetof(PixelWorld, height) == 0x28, "PixelWorld.height");

SPALLOW_STATIC_ASSERT(sizeof(ParamRecord) == 176, "ParamRecord is 176 bytes");
SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, id) == 0x00, "ParamRecord.id");
SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, uiFlags) == 0x04, "ParamRecord.uiFlags");
SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, type) == 0x0C, "ParamRecord.type");
SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, name) == 0x10, "ParamRecord.name");
SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, flags) == 0x30, "ParamRecord.flags");
SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, value) == 0x38, "ParamRecord.value");
SPALLOW_STATIC_ASSERT(sizeof(ParamValue) == 120, "the value area is 120 bytes");

#define SPALLOW_VALUE_AT(member, offset)                                                         \
  SPALLOW_STATIC_ASSERT(offsetof(ParamRecord, value) + offsetof(ParamValue, member) == (offset), \
                        "ParamRecord value field at " #offset)
SPALLOW_VALUE_AT(world, 0x38);
SPALLOW_VALUE_AT(popup.value, 0x38);
SPALLOW_VALUE_AT(popup.choiceCount, 0x3C);
SPALLOW_VALUE_AT(popup.defaultChoice, 0x3E);
SPALLOW_VALUE_AT(popup.choiceNames, 0x40);
SPALLOW_VALUE_AT(checkbox.value, 0x38);
SPALLOW_VALUE_AT(checkbox.defaultValue, 0x3C);
SPALLOW_VALUE_AT(checkbox.label, 0x40);
SPALLOW_VALUE_AT(angle.value, 0x38);
SPALLOW_VALUE_AT(angle.defaultValue, 0x3C);
SPALLOW_VALUE_AT(slider.value, 0x38);
SPALLOW_VALUE_AT(slider.valueText, 0x3C);
SPALLOW_VALUE_AT(slider.description, 0x5C);
SPALLOW_VALUE_AT(slider.validMin, 0x7C);
SPALLOW_VALUE_AT(slider.validMax, 0x80);
SPALLOW_VALUE_AT(slider.sliderMin, 0x84);
SPALLOW_VALUE_AT(slider.sliderMax, 0x88);
SPALLOW_VALUE_AT(slider.defaultValue, 0x8C);
SPALLOW_VALUE_AT(slider.precision, 0x90);
SPALLOW_VALUE_AT(slider.displayFlags, 0x92);
SPALLOW_VALUE_AT(floatSlider.value, 0x38);
SPALLOW_VALUE_AT(floatSlider.reservedZero, 0x40);
SPALLOW_VALUE_AT(floatSlider.validMin, 0x68);
SPALLOW_VALUE_AT(floatSlider.validMax, 0x6C);
SPALLOW_VALUE_AT(floatSlider.sliderMin, 0x70);
SPALLOW_VALUE_AT(floatSlider.sliderMax, 0x74);
SPALLOW_VALUE_AT(floatSlider.defaultValue, 0x78);
SPALLOW_VALUE_AT(floatSlider.precision, 0x7C);
SPALLOW_VALUE_AT(floatSlider.displayFlags, 0x7E);
SPALLOW_VALUE_AT(floatSlider.reservedTail, 0x80);
#undef SPALLOW_VALUE_AT
SPALLOW_STATIC_ASSERT(sizeof(ParamFloatSliderValue) == 120, "FloatSlider fills the value area");

SPALLOW_STATIC_ASSERT(offsetof(HostUtils, copyWorld) == 0x40, "HostUtils.copyWorld");
SPALLOW_STATIC_ASSERT(offsetof(HostUtils, fillWorld) == 0x48, "HostUtils.fillWorld");
SPALLOW_STATIC_ASSERT(offsetof(HostUtils, newHandle) == 0xA0, "HostUtils.newHandle");
SPALLOW_STATIC_ASSERT(offsetof(HostUtils, disposeHandle) == 0xB8, "HostUtils.disposeHandle");
SPALLOW_STATIC_ASSERT(offsetof(HostUtils, formatText) == 0x148, "HostUtils.formatText");
SPALLOW_STATIC_ASSERT(offsetof(HostUtils, copyText) == 0x150, "HostUtils.copyText");

SPALLOW_STATIC_ASSERT(offsetof(HostInput, addParam) == 0x10, "HostInput.addParam");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, stringTableInit) == 0x60, "HostInput.stringTableInit");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, stringTableGet) == 0x68, "HostInput.stringTableGet");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, stringTableRelease) == 0x70,
                      "HostInput.stringTableRelease");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, utils) == 0xB0, "HostInput.utils");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, effectRef) == 0xB8, "HostInput.effectRef");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, globalData) == 0x138, "HostInput.globalData");
SPALLOW_STATIC_ASSERT(offsetof(HostInput, suites) == 0x180, "HostInput.suites");

SPALLOW_STATIC_ASSERT(offsetof(HostOutput, version) == 0x00, "HostOutput.version");
SPALLOW_STATIC_ASSERT(offsetof(HostOutput, globalData) == 0x28, "HostOutput.globalData");
SPALLOW_STATIC_ASSERT(offsetof(HostOutput, paramCount) == 0x30, "HostOutput.paramCount");
SPALLOW_STATIC_ASSERT(offsetof(HostOutput, outFlags) == 0x60, "HostOutput.outFlags");
SPALLOW_STATIC_ASSERT(offsetof(HostOutput, returnMessage) == 0x64, "HostOutput.returnMessage");
SPALLOW_STATIC_ASSERT(offsetof(HostOutput, outFlags2) == 0x190, "HostOutput.outFlags2");

SPALLOW_STATIC_ASSERT(sizeof(StringTableEntry) == 32, "StringTableEntry is 32 bytes");
SPALLOW_STATIC_ASSERT(offsetof(StringTableEntry, word1) == 8, "StringTableEntry word 1");
SPALLOW_STATIC_ASSERT(offsetof(StringTableEntry, word2) == 16, "StringTableEntry word 2");
SPALLOW_STATIC_ASSERT(offsetof(StringTableEntry, word3) == 24, "StringTableEntry word 3");
SPALLOW_STATIC_ASSERT(sizeof(StringTableHeader) == 32, "StringTableHeader is 32 bytes");
SPALLOW_STATIC_ASSERT(offsetof(StringTableHeader, entryCount) == 8, "StringTableHeader count");
SPALLOW_STATIC_ASSERT(offsetof(StringTableHeader, entries) == 16, "StringTableHeader entries");
SPALLOW_STATIC_ASSERT(offsetof(StringTableHeader, zero) == 24, "StringTableHeader zero word");

SPALLOW_STATIC_ASSERT(offsetof(SuiteRegistry, acquire) == 0, "SuiteRegistry.acquire first");
SPALLOW_STATIC_ASSERT(offsetof(SuiteRegistry, release) == 8, "SuiteRegistry.release second");
SPALLOW_STATIC_ASSERT(offsetof(ParamUtilsSuite, updateParamUi) == 0, "updateParamUi first");

#ifdef __cplusplus
}
#endif

#endif /* SPALLOW_HOST_HOST_RECORDS_H */
