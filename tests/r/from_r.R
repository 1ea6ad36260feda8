# The package from R through reticulate, as the README shows it: an R data
# frame read, a model fitted with R's numbers (doubles), its summary, its
# tables as R data frames, saved, loaded back and the lines placed in it.
# Usage: Rscript from_r.R LINES.csv OUT_DIR (RETICULATE_PYTHON names the
# Python whose environment has derovid).
library(reticulate)
args <- commandArgs(trailingOnly = TRUE)
out <- args[[2]]
derovid <- import("derovid")

frame <- read.csv(args[[1]])
lines <- derovid$read_lines(frame, conversation = "conversation", unit = "speaker", group = "group",
                            covariate = "experience",
                            codes = c("Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning", "Social"))
model <- derovid$fit(lines, window = 4, permutations = 19, bootstrap = 10, seed = 1)
writeLines(model$summary(), file.path(out, "summary.txt"))

units <- as.data.frame(model$unit_table())
groups <- as.data.frame(model$group_table())
rows <- as.data.frame(model$summary_table()$columns())
write.csv(units, file.path(out, "units.csv"), row.names = FALSE)
write.csv(groups, file.path(out, "groups.csv"), row.names = FALSE)
write.csv(rows, file.path(out, "rows.csv"), row.names = FALSE)

model$save(file.path(out, "model"))
loaded <- derovid$load_model(file.path(out, "model"))
placed <- loaded$project(lines)
write.csv(as.data.frame(placed$unit_table()), file.path(out, "placed.csv"), row.names = FALSE)
