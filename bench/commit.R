# Installs tavlorn as it stood at a commit of the repository at root into
# lib, from a git archive of that commit unpacked under work. Returns lib, or
# NA when the commit is not in the history (a shallow clone, say). Needs
# tools/setup.R's install_tavlorn().
install_tavlorn_commit <- function(root, commit, lib, work = tempfile("tavlorn-commit-")) {
  src <- file.path(work, paste0("src-", commit), "tavlorn")
  dir.create(src, recursive = TRUE)
  st <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root),
                       commit, shQuote(src)))
  if (st != 0 || !file.exists(file.path(src, "DESCRIPTION")))
    return(NA_character_)
  install_tavlorn(src, lib)
  lib
}
