# Makes inst/extdata/bold_records.tsv: BOLD records in the Barcode Core Data
# Model (BCDM), its published fields in their order, built from spider's
# Dolomedes COI barcodes (Vink and Duperre-Vink 2011) with what a real
# download holds besides: records of other markers, records without a
# sequence, a process ID twice, a short sequence, records identified only to
# genus, a BIN that holds two species and a record without a BIN.
# Run from the package root: Rscript data-raw/bold_records.R
library(ape)
data(dolomedes, package = "spider")
set.seed(31)
fields <- c("processid", "sampleid", "fieldid", "museumid", "record_id", "specimenid", "processid_minted_date",
            "bin_uri", "bin_created_date", "collection_code", "inst", "sequence_run_site", "taxid", "kingdom",
            "phylum", "class", "order", "family", "subfamily", "tribe", "genus", "species", "subspecies",
            "species_reference", "identification", "identification_method", "identification_rank",
            "identified_by", "identifier_email", "taxonomy_notes", "sex", "reproduction", "life_stage",
            "short_note", "notes", "voucher_type", "tissue_type", "specimen_linkout", "associated_specimens",
            "associated_taxa", "collectors", "collection_date_start", "collection_date_end",
            "collection_event_id", "collection_time", "collection_notes", "geoid", "country/ocean",
            "country_iso", "province/state", "region", "sector", "site", "site_code", "coord",
            "coord_accuracy", "coord_source", "elev", "elev_accuracy", "depth", "depth_accuracy", "habitat",
            "sampling_protocol", "nuc", "nuc_basecount", "insdc_acs", "funding_src", "marker_code",
            "primers_forward", "primers_reverse", "sequence_upload_date", "bold_recordset_code_arr",
            "ecoregion", "biome", "realm", "sovereign_inst")
m <- toupper(as.character(dolomedes))
n <- nrow(m)
# the labels abbreviate the epithets
epithet <- c(aquat = "aquaticus", donda = "dondalei", minor = "minor", schau = "schauinslandi")[
  sub("D[0-9].*$", "", rownames(m))]
seqs <- vapply(seq_len(n), function(i) {
  s <- m[i, ]
  s <- s[(sample.int(30L, 1L)):(length(s) - sample.int(50L, 1L) + 1L)]
  paste(s[s != "-"], collapse = "")
}, "")
records <- data.frame(processid = sprintf("DOLO%03d-11", seq_len(n)), sampleid = rownames(m),
                      species = paste("Dolomedes", epithet), nuc = seqs, marker_code = "COI-5P",
                      stringsAsFactors = FALSE)
bins <- c(aquaticus = "BOLD:AAB1234", dondalei = "BOLD:ACF5678", minor = "BOLD:ACF5678",
          schauinslandi = "BOLD:AAD9012")
records$bin_uri <- unname(bins[epithet])
records$bin_uri[5] <- ""
records$species[c(8, 20)] <- ""          # identified to genus only
random_dna <- function(k) paste(sample(c("A", "C", "G", "T"), k, TRUE), collapse = "")
extra <- data.frame(
  processid = c("DOLO003-11", "DOLO004-11", "DOLO010-11", "DOLO012-11",   # other markers
                "DOLO038-11", "DOLO039-11",                                # no sequence
                "DOLO001-11", "DOLO002-11",                                # a process ID twice
                "DOLO040-11"),                                             # too short
  sampleid = c(rownames(m)[c(3, 4, 10, 12)], "D091", "D092", rownames(m)[1:2], "D093"),
  species = c(records$species[c(3, 4, 10, 12)], "Dolomedes minor", "Dolomedes aquaticus",
              records$species[1:2], "Dolomedes minor"),
  nuc = c(random_dna(520), random_dna(610), substr(seqs[10], 1, 600), random_dna(480), "", "",
          seqs[1:2], substr(seqs[5], 1, 250)),
  marker_code = c("ITS2", "ITS2", "COI-3P", "16S", "COI-5P", "COI-5P", "COI-5P", "COI-5P", "COI-5P"),
  bin_uri = c("", "", "", "", "", "", records$bin_uri[1:2], ""), stringsAsFactors = FALSE)
records <- rbind(records, extra)
records <- records[order(records$processid, records$marker_code != "COI-5P"), ]
table <- as.data.frame(matrix("", nrow(records), length(fields), dimnames = list(NULL, fields)),
                       stringsAsFactors = FALSE)
for (f in names(records)) table[[f]] <- records[[f]]
table$kingdom <- "Animalia"
table$phylum <- "Arthropoda"
table$class <- "Arachnida"
table$order <- "Araneae"
table$family <- "Pisauridae"
table$genus <- "Dolomedes"
table$identification <- ifelse(nzchar(table$species), table$species, table$genus)
table$identification_rank <- ifelse(nzchar(table$species), "species", "genus")
table$nuc_basecount <- ifelse(nzchar(table$nuc), as.character(nchar(table$nuc)), "")
table$`country/ocean` <- "New Zealand"
table$country_iso <- "NZ"
table$inst <- "Lincoln University"
table$notes <- "habitat: \"stream margin\"; collector's note"
write.table(table, "inst/extdata/bold_records.tsv", sep = "\t", quote = FALSE, row.names = FALSE, na = "")
