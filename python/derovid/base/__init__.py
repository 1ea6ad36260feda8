"""What every stage stands on: the package's errors, its progress report,
its version and the seam that decides where work runs (`runner`)."""
