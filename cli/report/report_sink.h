// The HTML report as a sink of the run's pairs (pair_sinks.h): its pictures made by the
// workers, each pair noted in order, and the page written with the run's other outputs.
#pragma once

// Adds the report's sink; before the run starts.
void AddReportSink();
