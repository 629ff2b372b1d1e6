"""Reads a file in the Prometheus text exposition format with the format's own
parser (python3-prometheus-client) and prints, as a JSON array, the labels of
every sample of the metric named: prometheus_labels.py FILE METRIC. A text the
parser refuses ends it with status 1 and the parser's reason."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    path, metric = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        samples = [sample.labels for family in text_string_to_metric_families(text)
                   for sample in family.samples if sample.name == metric]
    except Exception as e:  # the parser's refusal, whatever its kind
        print(f"prometheus_labels.py: {path}: {e}")
        return 1
    print(json.dumps(samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
