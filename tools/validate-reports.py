#!/usr/bin/python3
"""Runs kestrel-sim in a few configurations and validates each JSON report against docs/report.schema.json.

usage: validate-reports.py KESTREL_SIM KESTREL_ELF FAULT_ELF [FAULT_NESTED_ELF]
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

root = pathlib.Path(__file__).resolve().parent.parent
schema = json.loads((root / "docs" / "report.schema.json").read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

sim, elf, fault_elf = sys.argv[1:4]
nested_elf = sys.argv[4] if len(sys.argv) > 4 else None
runs = {
    "default run": ["--time", "0.4", elf],
    "codes with an infinity, peeks and symbols": [
        "--time", "0.4", "--codes", "3000,2000,1000,2000", "--peek", "0x4001002C", "--peek", "0x60000000",
        "--symbol", "PhaseSafe:f32", "--symbol", "QuPer", "--symbol", "Avgs:i32", elf],
    "ideal cycle model, switch held": ["--time", "0.4", "--cycle-model", "ideal", "--hold", "S371", elf],
    "a faulting image": ["--time", "0.1", fault_elf],
    "every board fault at once": ["--time", "0.6", "--fault", "hse-dead", "--fault", "adc-stuck:100@0.2",
                                  "--fault", "adc-open@0.3", "--fault", "switch-bounce:3", "--fault",
                                  "lcd-unplugged@0.4", "--press", "S370@0.1:0.3", elf],
    "board faults on a running image": ["--time", "0.8", "--fault", "adc-open@0.3", "--fault", "switch-bounce:3",
                                        "--fault", "lcd-unplugged@0.6", "--press", "S370@0.1:0.5", elf],
}
wave = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
wave.write("period\n0 1000\n0.5 3000\n1 1000\n")
wave.close()
runs["a waveform sensor, a press and a stalled start"] = [
    "--time", "0.3", "--input", wave.name, "--press", "S371@0.1:0.2", "--fault", "hse-dead", elf]
if nested_elf:
    runs["a fault in a handler, with lines, a backtrace and a diagnostics entry"] = ["--time", "0.1", nested_elf]
failed = False
for name, args in runs.items():
    out = subprocess.run([sim, "--quiet", "--json", "-", *args], capture_output=True, text=True, timeout=120)
    if out.returncode not in (0, 1):
        print(f"{name}: kestrel-sim exited {out.returncode}: {out.stderr.strip()}")
        failed = True
        continue
    report = json.loads(out.stdout)
    errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
    if not errors and report["run"]["exit_status"] != out.returncode:
        print(f"{name}: run.exit_status {report['run']['exit_status']}, but kestrel-sim exited {out.returncode}")
        failed = True
    for e in errors:
        print(f"{name}: {'/'.join(map(str, e.path)) or '(top)'}: {e.message}")
    failed = failed or bool(errors)
    if not errors:
        print(f"{name}: valid")
pathlib.Path(wave.name).unlink()
if failed:
    sys.exit(1)
