#!/bin/sh
# The alerting rules as Prometheus would load them (promtool check rules),
# then on sample series (promtool test rules with alerts_test.yaml beside
# this script, which names the rules by a path from its own folder).
# Skipped (exit 77) without promtool, as the metrics' own promtool check is:
# it comes with Debian's prometheus package, among the test packages.
# Usage: alert_rules_test.sh SOURCE_DIR
set -eu
source=$1
if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool (Debian package prometheus) is missing" >&2
    exit 77
fi
promtool check rules "$source/packaging/kubernetes/authorize-redirect-alerts.yaml"
promtool test rules "$source/tests/package/alerts_test.yaml"
