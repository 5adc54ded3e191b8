// Reads a Prometheus exposition text back for the tests of the daemons' metrics: each family's
// TYPE and each sample's value, and the first thing out of place (a second header for a family, a
// sample outside its family's block, a sample twice).
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "host/metrics_http.h"

struct prom_parsed {
    std::map<std::string, std::string> types;   // family -> its TYPE
    std::map<std::string, double> samples;      // "name{labels}" -> value
    std::string fault;                          // the first thing out of place; empty when none
};

inline prom_parsed prom_parse(const std::string& text) {
    prom_parsed p;
    std::istringstream in(text);
    std::string line, family;
    std::set<std::string> help_seen;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            if (!help_seen.insert(family).second && p.fault.empty()) p.fault = "second HELP for " + family;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream w(line.substr(7));
            std::string name, type;
            w >> name >> type;
            if (name != family && p.fault.empty()) p.fault = "TYPE without its HELP: " + line;
            p.types[name] = type;
            continue;
        }
        const size_t space = line.rfind(' ');
        const std::string key = line.substr(0, space);
        const std::string name = key.substr(0, key.find('{'));
        if (name != family && p.fault.empty()) p.fault = "sample outside its family: " + line;
        if (!p.samples.emplace(key, strtod(line.c_str() + space + 1, nullptr)).second && p.fault.empty())
            p.fault = "sample twice: " + line;
    }
    return p;
}

// The key prom_parse files the sample of one exported counter row under: "family{labels}".
inline std::string prom_sample_key(const prom_export_t& e) {
    std::string key = e.family, labels = e.labels;
    if (e.label_key != nullptr) {
        if (!labels.empty()) labels += ',';
        labels += prom_text::label(e.label_key, e.label_value != nullptr ? e.label_value : "");
    }
    if (!labels.empty()) key += "{" + labels + "}";
    return key;
}

// Checks a daemon's counter table against its exposition text: every row is exactly one
// sample with the row's value and type (only counters end in _total), and no sample comes from
// anywhere else. Returns the first mismatch, empty when there is none.
template <typename Row>
std::string prom_rows_fault(const Row* rows, size_t n, const prom_parsed& p) {
    size_t exported = 0;
    for (size_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        if (r.prom.family == nullptr) return std::string(r.name) + ": not exported";
        ++exported;
        const std::string key = prom_sample_key(r.prom), family = r.prom.family;
        const auto it = p.samples.find(key);
        if (it == p.samples.end()) return std::string(r.name) + ": no sample " + key;
        if (it->second != static_cast<double>(r.value))
            return key + " is " + std::to_string(it->second) + ", the row " + std::to_string(r.value);
        const auto type = p.types.find(family);
        if (type == p.types.end() || type->second != (r.gauge ? "gauge" : "counter")) return key + ": wrong TYPE";
        const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
        if (total == r.gauge) return key + ": only counters end in _total";
    }
    if (p.samples.size() != exported)
        return std::to_string(p.samples.size()) + " samples for " + std::to_string(exported) + " exported rows";
    return p.fault;
}
