"""What every stage stands on: the package's errors, its progress report,
its version, the seam that decides where work runs (`runner`), arrays
grown as units appear and the command's memory setting."""
