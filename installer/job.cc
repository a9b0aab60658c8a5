// The installer's job: the fixed table of copy, update and seed steps, built
// into a list and run in order until the first failure.
#include <memory>

#include "installer.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(zj9job_unit, "zj9job");
TYK1_DEFINE_RECORD(go_rec, zj9job_unit, "Installer610::go");
TYK1_DEFINE_RECORD(process_rec, zj9job_unit, "Installer610::process_commands");

SimpleCommand::SimpleCommand(int kind_, const char* src_, const char* dst_,
                             const char* flags_)
    : kind(kind_),
      src(src_ ? src_ : ""),
      dst(dst_ ? dst_ : ""),
      flags(flags_ ? flags_ : "") {}

namespace {

struct JobRow {
  StepKind kind;
  const char* src;
  const char* dst;
  const char* flags;
};

// Rows 1 to 16, built when copying is on; in this order.
const JobRow kCopyRows[] = {
    {KIND_COPY, "${SRCPATH}/ATTRLIB", "${HOMEPATH}/tables/${HVNNAME}/ATTRLIB", nullptr},
    {KIND_COPY, "${SRCPATH}/RVZQCATL", "${HOMEPATH}/tables/${HVNNAME}/RVZQCATL", nullptr},
    {KIND_COPY, "${SRCPATH}/ZEVLIB", "${HOMEPATH}/tables/${HVNNAME}/ZEVLIB", nullptr},
    {KIND_COPY, "${SRCPATH}/ATTRLIB", "${HOMEPATH}/tables/mirdaksu/ATTRLIB", nullptr},
    {KIND_COPY, "${SRCPATH}/RVZQCATL", "${HOMEPATH}/tables/mirdaksu/RVZQCATL", nullptr},
    {KIND_COPY, "${SRCPATH}/ZEVLIB", "${HOMEPATH}/tables/mirdaksu/ZEVLIB", nullptr},
    {KIND_COPY, "${SRCPATH}/SQLLIB", "${HOMEPATH}/tables/mirdaksu/SQLLIB", nullptr},
    {KIND_RECURSIVE_COPY, "${SRCPATH}/${BINARCH}/TABLE", "${HOMEPATH}/tables/${HVNNAME}", "O"},
    {KIND_RECURSIVE_COPY, "${SRCPATH}/${BINARCH}/TABLE_PRESERVE", "${HOMEPATH}/tables/${HVNNAME}", nullptr},
    {KIND_RECURSIVE_COPY, "${SRCPATH}/${BINARCH}/lib", "${HOMEPATH}/${BINARCH}/ms/lib", "O"},
    {KIND_RECURSIVE_COPY, "${SRCPATH}/${BINARCH}/bin", "${HOMEPATH}/${BINARCH}/ms/bin", "O"},
    {KIND_RECURSIVE_COPY, "${SRCPATH}/${BINARCH}/TABLE_TXT", "${HOMEPATH}/tables/${HVNNAME}", "OT"},
    {KIND_RECURSIVE_COPY, "${SRCPATH}/${BINARCH}/TABLE_PRESERVE_TXT", "${HOMEPATH}/tables/${HVNNAME}", "T"},
    {KIND_UPDATE_ZVJENV, "${HOMEPATH}/tables/${HVNNAME}", nullptr, nullptr},
    {KIND_COPY, "${SRCPATH}/${BINARCH}/TABLE/ZEVLIB", "${HOMEPATH}/tables/${HVNNAME}/ZEVLIB", nullptr},
    {KIND_COPY, "${SRCPATH}/${BINARCH}/TABLE/ZEVLIB", "${HOMEPATH}/tables/mirdaksu/ZEVLIB", nullptr},
};

// Row 17, built when seeding is on.
const JobRow kSeedRow = {KIND_SEED, "${SRCPATH}/SQLLIB", "${HOMEPATH}/tables/mirdaksu/SQLLIB", nullptr};

void append(CommandList& list, const JobRow& row) {
  list.push_back(std::make_unique<SimpleCommand>(row.kind, row.src, row.dst, row.flags));
}

}  // namespace

int Installer610::go() {
  InstallTrace t(&go_rec, __LINE__);

  CommandList list;
  if (do_copy != 0) {
    for (const JobRow& row : kCopyRows) append(list, row);
  } else {
    TRACE_DETAIL(t, "Copying disabled");
  }
  if (do_seed != 0) {
    append(list, kSeedRow);
  } else {
    TRACE_DETAIL(t, "Seeding disabled");
  }

  // What seeding would refuse ends the run before the first step: nothing is
  // copied or written for a run that would fail at the seeding.
  int rc = do_seed != 0 ? check_seed_source(kSeedRow.src) : 0;
  if (rc == 0) rc = process_commands(list);  // the list owns its steps

  return t.exitWith(__LINE__, rc);
}

int Installer610::process_commands(CommandList& list) {
  InstallTrace t(&process_rec, __LINE__);

  int rc = 0;
  for (const std::unique_ptr<SimpleCommand>& step : list) {
    switch (step->kind) {
      case KIND_COPY:
        rc = copy(step->src, step->dst);
        break;
      case KIND_RECURSIVE_COPY:
        rc = recursive_copy(step->src, step->dst, step->flags);
        break;
      case KIND_UPDATE_ZVJENV:
        rc = update_zvjenv(step->src);
        break;
      case KIND_SEED:
        rc = seed(step->src, step->dst);
        break;
      default:
        break;  // an unknown kind runs nothing and keeps the result
    }
    if (rc < 0) break;
  }
  if (rc > 0) rc = 0;  // only a negative result is reported

  return t.exitWith(__LINE__, rc);
}
