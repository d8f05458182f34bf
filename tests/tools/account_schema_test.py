#!/usr/bin/env python3
"""Every form of boardsim's JSON output is valid against its schema: the account (--json)
against docs/account.schema.json, the timeline (--timeline) against docs/timeline.schema.json.

Runs boardsim --json over boards and scripts that fill every part of the account (both back-ends,
the trace, causes and call-outs, expect lines, modules not dispatched, --module) and validates each
document with the jsonschema library (Debian's python3-jsonschema). The schema forbids fields it
does not describe, so a field the program adds without the schema fails here.

usage: account_schema_test.py BOARDSIM SOURCE_DIR
"""
import json
import subprocess
import sys
import tempfile

import jsonschema

boardsim, source = sys.argv[1], sys.argv[2]
with open(f"{source}/docs/account.schema.json", encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
with open(f"{source}/docs/timeline.schema.json", encoding="utf-8") as f:
    timeline_schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(timeline_schema)
timeline_validator = jsonschema.Draft202012Validator(timeline_schema)
timeline = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name

with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
    board = json.loads(subprocess.run([boardsim, "--print-board"], check=True,
                                      capture_output=True, text=True).stdout)
    board["missing"] = ["BOARD_SIGNAL_PROTOCOL"]
    json.dump(board, f)
    missing_board = f.name

no_ec = f"{source}/docs/examples/no-ec-board.json"
cases = [
    [],
    ["--images", "real"],
    ["--trace", "-e", "lan-pme on", "-e", "sleep 3"],
    ["--images", "real", "--trace", "-e", "lan-pme on", "-e", "sleep 3", "-e", "restore"],
    ["--board", no_ec, "--trace", "-e", "restore"],
    ["--board", no_ec, "-e", "battery 0"],
    ["--images", "real", "--board", no_ec, "-e", "restore"],
    ["-e", "s3", "-e", "expect LAN PMCSR.PME_En == 1", "-e", "expect result s3 == 0"],
    ["--module", "CardReaderSmm", "-e", "restore"],
    ["--board", missing_board, "--dispatch", "all", "-e", "sleep 3"],
    ["--board", missing_board, "-e", "sleep 3"],
    ["--events", f"{source}/docs/examples/regression.events"],
]

failures = 0
first = None
for arguments in cases:
    run = subprocess.run([boardsim, "--json", "--timeline", timeline, *arguments],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"boardsim {' '.join(arguments)} exited {run.returncode}: {run.stderr}")
        failures += 1
        continue
    document = json.loads(run.stdout)
    first = first or document
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path))[:5]:
        print(f"boardsim --json {' '.join(arguments)}: at {'/'.join(map(str, error.path))}: "
              f"{error.message}")
        failures += 1
    with open(timeline, encoding="utf-8") as f:
        for error in list(timeline_validator.iter_errors(json.load(f)))[:5]:
            print(f"boardsim --timeline {' '.join(arguments)}: at "
                  f"{'/'.join(map(str, error.path))}: {error.message}")
            failures += 1

# The schema is no formality: a document with a field it does not describe, or without the
# version, is refused.
extra = dict(first, surprise=1)
unversioned = {k: v for k, v in first.items() if k != "schema"}
for wrong in (extra, unversioned):
    if validator.is_valid(wrong):
        print("the schema accepts a document it should refuse")
        failures += 1

print(f"account_schema_test: {len(cases)} accounts, {failures} problems")
sys.exit(1 if failures else 0)
