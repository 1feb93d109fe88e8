# bash completion for tagwalk: options, their values, and file names
# (DICOM files and directories; the pictures --out writes).
_tagwalk() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local options="--pixels --frames --dict --machine-order --json --pretty --jsonl --format --max-value-bytes
        --out --recursive -r --all-files --strict --tag --depth --no-values --width --color --no-color
        --help -h --version"

    case $prev in
        --dict)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --out)
            COMPREPLY=($(compgen -f -o plusdirs -- "$cur") -)
            return ;;
        --machine-order)
            COMPREPLY=($(compgen -W "L B" -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W "tree json jsonl dicom-json" -- "$cur"))
            return ;;
        --frames|--max-value-bytes|--depth|--width|--tag)
            return ;;
    esac
    case $cur in
        --color=*)
            COMPREPLY=($(compgen -W "auto always never" -- "${cur#--color=}"))
            return ;;
        -*)
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
            return ;;
    esac
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _tagwalk tagwalk
