#!/usr/bin/env bash
# Placeholder until brastow-features lands for both platforms.
exit 0
