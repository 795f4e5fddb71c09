#!/usr/bin/env bash
# Starts the agent from a demo working directory.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p demo
cd demo
exec ../build/bin/brastow-agent
