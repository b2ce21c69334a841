// replaced as soon as the folder has real sources
