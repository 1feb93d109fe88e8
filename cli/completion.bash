# bash completion for tagwalk: options, their values (also after "=", which
# bash makes a word of its own), the dictionary's keywords for --tag, and
# file names (DICOM files and directories; the pictures --out writes).

# The dictionary's keywords: the one --dict names on the line, else the one
# bundled beside the program (bin/../share or the build tree's share).
_tagwalk_keywords() {
    local dictionary= i word program
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == --dict=* ]]; then
            dictionary=${word#--dict=}
        elif [[ $word == --dict && ${COMP_WORDS[i+1]} == = ]]; then
            dictionary=${COMP_WORDS[i+2]}
        elif [[ $word == --dict ]]; then
            dictionary=${COMP_WORDS[i+1]}
        fi
    done
    if [[ -z $dictionary ]]; then
        program=$(type -P -- "${COMP_WORDS[0]}" 2>/dev/null)
        [[ -n $program ]] || return
        program=$(readlink -f -- "$program")
        for dictionary in "${program%/*}/share/tagwalk/dicom.dic" "${program%/*}/../share/tagwalk/dicom.dic" ""; do
            [[ -f $dictionary ]] && break
        done
    fi
    [[ -n $dictionary && -r $dictionary ]] || return
    # Lines of the dictionary: (GGGG,EEEE) VR Keyword VM, separated by tabs.
    awk -F '\t' '$1 ~ /^\(/ && $3 ~ /^[A-Za-z][A-Za-z0-9]*$/ { print $3 }' "$dictionary" 2>/dev/null
}

_tagwalk() {
    local cur prev option value
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local options="--pixels --frames --dict --machine-order --json --pretty --jsonl --format --max-value-bytes
        --out --recursive -r --all-files --strict --tag --value --depth --no-values --width --color --no-color
        --quiet -q --help -h --version"

    # tagwalk index ...: the index command's own options are its business.
    if [[ ${COMP_WORDS[1]} == index && $COMP_CWORD -gt 1 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi

    # The option whose value is being typed: --opt=VALUE as one word (when
    # "=" does not break words), as --opt "=" VALUE (when it does), or as
    # --opt VALUE.
    local attached=
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=} attached=${cur%%=*}=
    elif [[ $cur == = && $prev == --* ]]; then
        option=$prev value=
    elif [[ $prev == = && $COMP_CWORD -ge 2 && ${COMP_WORDS[COMP_CWORD-2]} == --* ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]} value=$cur
    elif [[ $prev == --* && $prev != --color ]]; then
        option=$prev value=$cur
    fi
    local words=
    case $option in
        --dict)
            COMPREPLY=($(compgen -f -- "$value"))
            ;;
        --out)
            COMPREPLY=($(compgen -f -o plusdirs -- "$value") -)
            ;;
        --machine-order)
            COMPREPLY=($(compgen -W "L B" -- "$value"))
            ;;
        --format)
            COMPREPLY=($(compgen -W "tree json jsonl dicom-json" -- "$value"))
            ;;
        --color)
            COMPREPLY=($(compgen -W "auto always never" -- "$value"))
            ;;
        --tag)
            COMPREPLY=($(compgen -W "$(_tagwalk_keywords)" -- "$value"))
            ;;
        --frames|--max-value-bytes|--depth|--width)
            COMPREPLY=()
            ;;
        *)
            option=
            ;;
    esac
    if [[ -n $option ]]; then
        if [[ -n $attached ]]; then
            local i
            for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$attached${COMPREPLY[i]}; done
        fi
        return
    fi
    case $cur in
        -*)
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
            return ;;
    esac
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "index" -- "$cur") $(compgen -f -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _tagwalk tagwalk
