"""The main job from a script: the same as the command `derovid`.

    python examples/pipeline.py [file] [options]     # see derovid --help

A notebook does the same with the package's functions:

    import derovid
    model = derovid.fit(derovid.sample_lines())        # the bundled sample
    print(model.summary())
    derovid.write_results(model, Path("derovid-out"))
"""
from derovid.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
